/*
 * Stores named, typed values in a map and hands them back by name. Each value carries a type code,
 * and both adding and finding compare that code first, so a value is not read or overwritten as
 * another type. All methods work on the one map, and a name holds one value at a time.
 */
#include <korvane/platform/Message.h>

namespace {

enum : type_code {
  kInt32Type = 0x4C4F4E47,   // 'LONG'
  kFloatType = 0x464C4F54,   // 'FLOT'
  kBoolType = 0x424F4F4C,    // 'BOOL'
  kStringType = 0x43535452,  // 'CSTR'
};

}  // namespace

BMessage::~BMessage() = default;

// A second add under the same name and type replaces the value: adding 3 and then 5 leaves a
// single field holding 5. With a different type the call returns B_BAD_TYPE and the old value
// stays.
status_t BMessage::AddInt32(const char* name, int32 value) {
  if (name == nullptr) return B_BAD_VALUE;
  auto found = fFields.find(name);
  if (found != fFields.end() && found->second.type != kInt32Type) return B_BAD_TYPE;
  // The subscript creates the field if it is missing, so it comes after the type check.
  Value& field = fFields[name];
  field.type = kInt32Type;
  field.i = value;
  return B_OK;
}

status_t BMessage::AddFloat(const char* name, float value) {
  if (name == nullptr) return B_BAD_VALUE;
  auto found = fFields.find(name);
  if (found != fFields.end() && found->second.type != kFloatType) return B_BAD_TYPE;
  Value& field = fFields[name];
  field.type = kFloatType;
  field.f = value;
  return B_OK;
}

status_t BMessage::AddBool(const char* name, bool value) {
  if (name == nullptr) return B_BAD_VALUE;
  auto found = fFields.find(name);
  if (found != fFields.end() && found->second.type != kBoolType) return B_BAD_TYPE;
  Value& field = fFields[name];
  field.type = kBoolType;
  // Booleans share the integer slot with int32 values; only the type code tells them apart.
  field.i = value ? 1 : 0;
  return B_OK;
}

status_t BMessage::AddString(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return B_BAD_VALUE;
  auto found = fFields.find(name);
  if (found != fFields.end() && found->second.type != kStringType) return B_BAD_TYPE;
  Value& field = fFields[name];
  field.type = kStringType;
  field.s = value;
  return B_OK;
}

// On any error the output is left untouched, so a caller can preset a default.
status_t BMessage::FindInt32(const char* name, int32* value) const {
  if (name == nullptr || value == nullptr) return B_BAD_VALUE;
  auto found = fFields.find(name);
  if (found == fFields.end()) return B_NAME_NOT_FOUND;
  if (found->second.type != kInt32Type) return B_BAD_TYPE;
  *value = found->second.i;
  return B_OK;
}

status_t BMessage::FindFloat(const char* name, float* value) const {
  if (name == nullptr || value == nullptr) return B_BAD_VALUE;
  auto found = fFields.find(name);
  if (found == fFields.end()) return B_NAME_NOT_FOUND;
  if (found->second.type != kFloatType) return B_BAD_TYPE;
  *value = found->second.f;
  return B_OK;
}

status_t BMessage::FindBool(const char* name, bool* value) const {
  if (name == nullptr || value == nullptr) return B_BAD_VALUE;
  auto found = fFields.find(name);
  if (found == fFields.end()) return B_NAME_NOT_FOUND;
  if (found->second.type != kBoolType) return B_BAD_TYPE;
  *value = found->second.i != 0;
  return B_OK;
}

// The returned pointer refers to the message's own string. It stops being valid once that field is
// replaced or removed, or the message is emptied or destroyed.
status_t BMessage::FindString(const char* name, const char** value) const {
  if (name == nullptr || value == nullptr) return B_BAD_VALUE;
  auto found = fFields.find(name);
  if (found == fFields.end()) return B_NAME_NOT_FOUND;
  if (found->second.type != kStringType) return B_BAD_TYPE;
  *value = found->second.s.c_str();
  return B_OK;
}

// Removing a name also frees it for a value of another type.
status_t BMessage::RemoveName(const char* name) {
  if (name == nullptr) return B_BAD_VALUE;
  return fFields.erase(name) > 0 ? B_OK : B_NAME_NOT_FOUND;
}

void BMessage::MakeEmpty() { fFields.clear(); }

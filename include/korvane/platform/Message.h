// BMessage: a small typed key-value record. The translators read their
// settings from it (for example "quality", an int32 from 0 to 100, for the
// lossy encoders).
//
// Each name holds one value: adding a name again with the same type replaces
// its value, with another type fails with B_BAD_TYPE. A text returned by
// FindString stays valid until the field is changed or removed.
#ifndef KORVANE_PLATFORM_MESSAGE_H
#define KORVANE_PLATFORM_MESSAGE_H

#include <korvane/export.h>
#include <korvane/platform/SupportDefs.h>

#include <map>
#include <string>

class KORVANE_API BMessage {
 public:
  uint32 what;

  BMessage() : what(0) {}
  explicit BMessage(uint32 w) : what(w) {}
  virtual ~BMessage();

  status_t AddInt32(const char* name, int32 value);
  status_t AddFloat(const char* name, float value);
  status_t AddBool(const char* name, bool value);
  status_t AddString(const char* name, const char* value);

  // B_OK and the value, or B_NAME_NOT_FOUND / B_BAD_TYPE and value untouched.
  status_t FindInt32(const char* name, int32* value) const;
  status_t FindFloat(const char* name, float* value) const;
  status_t FindBool(const char* name, bool* value) const;
  status_t FindString(const char* name, const char** value) const;

  status_t RemoveName(const char* name);
  void MakeEmpty();

 private:
  struct Value {
    type_code type;
    int32 i;
    float f;
    std::string s;
  };
  std::map<std::string, Value> fFields;
};

#endif

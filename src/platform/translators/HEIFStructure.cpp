#include "HEIFStructure.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvane_internal {
namespace {

using korvane::ErrorCode;
using korvane::Status;

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

// How far a coded picture, or a grid tile, may reach past the size its
// image announces: one coding block of the largest kind, which is what
// encoders pad to.
constexpr uint32_t kPadding = 64;
// Derived images (grids, overlays) built of derived images, at most.
constexpr int kMaxDepth = 4;

struct Span {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Big-endian fields over a run of spans (an item's extents), with every
// read checked against the end: a read past it sets failed and gives 0.
class Reader {
 public:
  explicit Reader(std::vector<Span> spans) : fSpans(std::move(spans)) {}
  explicit Reader(Span span) : fSpans{span} {}

  bool failed() const { return fFailed; }
  bool atEnd() {
    while (fSpan < fSpans.size() && fAt == fSpans[fSpan].size) Next();
    return fSpan >= fSpans.size();
  }
  uint64_t Get(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | Byte();
    return v;
  }
  void Skip(uint64_t n) {
    while (n > 0 && !fFailed) {
      if (atEnd()) {
        fFailed = true;
        return;
      }
      const uint64_t step = std::min<uint64_t>(n, fSpans[fSpan].size - fAt);
      fAt += size_t(step);
      n -= step;
    }
  }
  std::vector<uint8_t> Take(uint64_t n) {
    std::vector<uint8_t> out;
    while (n-- > 0 && !fFailed) out.push_back(Byte());
    return out;
  }

 private:
  uint8_t Byte() {
    if (fFailed || atEnd()) {
      fFailed = true;
      return 0;
    }
    return fSpans[fSpan].data[fAt++];
  }
  void Next() {
    fSpan++;
    fAt = 0;
  }

  std::vector<Span> fSpans;
  size_t fSpan = 0, fAt = 0;
  bool fFailed = false;
};

// Bits, most significant first, with the Exp-Golomb and AV1 codes.
class Bits {
 public:
  explicit Bits(std::vector<uint8_t> bytes) : fBytes(std::move(bytes)) {}
  bool failed() const { return fFailed; }
  uint64_t Get(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
      if (fAt >= fBytes.size() * 8) {
        fFailed = true;
        return 0;
      }
      v = v << 1 | ((fBytes[fAt / 8] >> (7 - fAt % 8)) & 1);
      fAt++;
    }
    return v;
  }
  // ue(v) of HEVC; uvlc() of AV1 is the same code.
  uint64_t Golomb() {
    int zeros = 0;
    while (Get(1) == 0) {
      if (fFailed || ++zeros > 32) {
        fFailed = true;
        return 0;
      }
    }
    return (uint64_t(1) << zeros) - 1 + Get(zeros);
  }

 private:
  std::vector<uint8_t> fBytes;
  size_t fAt = 0;
  bool fFailed = false;
};

struct Size {
  uint64_t width = 0, height = 0;
};

std::string text(const Size& s) {
  return std::to_string(s.width) + " x " + std::to_string(s.height);
}

// The size in an HEVC sequence parameter set (a NAL unit with its header),
// and the size left after its conformance window. False when it cannot be
// read.
bool hevc_sps_size(const std::vector<uint8_t>& nal, Size* coded, Size* shown) {
  if (nal.size() < 3) return false;
  // The payload without its emulation prevention bytes (00 00 03).
  std::vector<uint8_t> rbsp;
  int zeros = 0;
  for (size_t i = 2; i < nal.size(); i++) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    rbsp.push_back(nal[i]);
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  Bits b(std::move(rbsp));
  b.Get(4);  // video parameter set id
  const int subLayers = int(b.Get(3));
  b.Get(1);
  b.Get(88 + 8);  // the general profile, tier and level
  std::vector<std::pair<bool, bool>> present;
  for (int i = 0; i < subLayers; i++) {
    const bool profile = b.Get(1) != 0;
    const bool level = b.Get(1) != 0;
    present.emplace_back(profile, level);
  }
  if (subLayers > 0) b.Get(2 * (8 - subLayers));
  for (const auto& p : present) b.Get((p.first ? 88 : 0) + (p.second ? 8 : 0));
  b.Golomb();  // sequence parameter set id
  const uint64_t chroma = b.Golomb();
  bool separate = false;
  if (chroma == 3) separate = b.Get(1) != 0;
  coded->width = b.Golomb();
  coded->height = b.Golomb();
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (b.Get(1) != 0) {
    left = b.Golomb();
    right = b.Golomb();
    top = b.Golomb();
    bottom = b.Golomb();
  }
  if (b.failed()) return false;
  const uint64_t subWidth = !separate && (chroma == 1 || chroma == 2) ? 2 : 1;
  const uint64_t subHeight = !separate && chroma == 1 ? 2 : 1;
  const uint64_t cropX = subWidth * (left + right), cropY = subHeight * (top + bottom);
  shown->width = cropX < coded->width ? coded->width - cropX : 0;
  shown->height = cropY < coded->height ? coded->height - cropY : 0;
  return true;
}

// The largest frame an AV1 sequence header (the OBU's payload) allows.
bool av1_sequence_size(const std::vector<uint8_t>& payload, Size* size) {
  Bits b(payload);
  b.Get(3);  // profile
  b.Get(1);  // still picture
  if (b.Get(1) != 0) {
    b.Get(5);  // the one level of a reduced header
  } else {
    bool decoderModel = false;
    int delayLength = 0;
    if (b.Get(1) != 0) {  // timing info
      b.Get(32);
      b.Get(32);
      if (b.Get(1) != 0) b.Golomb();
      decoderModel = b.Get(1) != 0;
      if (decoderModel) {
        delayLength = int(b.Get(5)) + 1;
        b.Get(32);
        b.Get(5);
        b.Get(5);
      }
    }
    const bool displayDelay = b.Get(1) != 0;
    const int points = int(b.Get(5)) + 1;
    for (int i = 0; i < points && !b.failed(); i++) {
      b.Get(12);
      if (b.Get(5) > 7) b.Get(1);
      if (decoderModel && b.Get(1) != 0) b.Get(2 * delayLength + 1);
      if (displayDelay && b.Get(1) != 0) b.Get(4);
    }
  }
  const int widthBits = int(b.Get(4)) + 1;
  const int heightBits = int(b.Get(4)) + 1;
  size->width = b.Get(widthBits) + 1;
  size->height = b.Get(heightBits) + 1;
  return !b.failed();
}

struct Item {
  uint32_t type = 0;
  bool hasIspe = false;
  Size ispe;
  Span hvcC, av1C;
  // Turned a quarter or three by its irot box: libheif's writer gives the
  // ispe box the turned size then, where the standard has the stored one.
  bool turned = false;
};

struct Location {
  int method = 0;                                      // 0 the file, 1 the meta box's idat
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset, length (0: to the end)
};

struct Reference {
  uint32_t type, from;
  std::vector<uint32_t> to;
};

// The boxes of a run of bytes: visit(type, payload) for each; false when
// one runs past the end.
template <class Visit>
bool for_each_box(Span span, Visit visit) {
  size_t at = 0;
  while (span.size - at >= 8) {
    Reader head(Span{span.data + at, span.size - at});
    uint64_t size = head.Get(4);
    const uint32_t type = uint32_t(head.Get(4));
    uint64_t header = 8;
    if (size == 1) {
      size = head.Get(8);
      header = 16;
    } else if (size == 0) {
      size = span.size - at;
    }
    if (head.failed() || size < header || size > span.size - at) return false;
    visit(type, Span{span.data + at + header, size_t(size - header)});
    at += size_t(size);
  }
  return true;
}

class HeifFile {
 public:
  HeifFile(const uint8_t* data, size_t size) : fFile{data, size} {}

  // False when the boxes cannot be followed (libheif then says why).
  bool Parse() {
    bool found = false;
    if (!for_each_box(fFile, [&](uint32_t type, Span payload) {
          if (type == fourcc("meta") && !found) found = ParseMeta(payload);
        }))
      return false;
    return found;
  }

  Status Check(uint64_t maxPixels) {
    fMaxPixels = maxPixels;
    Status s = CheckItem(fPrimary, Size(), 0);
    if (!s.ok()) return s;
    // What is decoded with the primary image: its alpha and depth images,
    // of its size.
    const auto primary = fItems.find(fPrimary);
    if (primary == fItems.end()) return Status::Ok();
    const Size bound = primary->second.hasIspe ? primary->second.ispe : Size();
    for (const Reference& ref : fReferences) {
      if (ref.type != fourcc("auxl")) continue;
      for (uint32_t to : ref.to)
        if (to == fPrimary) {
          s = CheckItem(ref.from, bound, 1);
          if (!s.ok()) return s;
        }
    }
    return Status::Ok();
  }

 private:
  bool ParseMeta(Span meta) {
    if (meta.size < 4) return false;
    Span children{meta.data + 4, meta.size - 4};
    bool ok = true;
    ok = for_each_box(children,
                      [&](uint32_t type, Span p) {
                        if (type == fourcc("pitm")) {
                          Reader r(p);
                          const int version = int(r.Get(1));
                          r.Skip(3);
                          fPrimary = uint32_t(r.Get(version == 0 ? 2 : 4));
                          ok = ok && !r.failed();
                        } else if (type == fourcc("iinf")) {
                          ok = ok && ParseItemInfo(p);
                        } else if (type == fourcc("iloc")) {
                          ok = ok && ParseLocations(p);
                        } else if (type == fourcc("iref")) {
                          ok = ok && ParseReferences(p);
                        } else if (type == fourcc("iprp")) {
                          ok = ok && ParseProperties(p);
                        } else if (type == fourcc("idat")) {
                          fIdat = p;
                        }
                      }) &&
         ok;
    return ok && fPrimary != 0;
  }

  bool ParseItemInfo(Span p) {
    Reader r(p);
    const int version = int(r.Get(1));
    r.Skip(3);
    const size_t countBytes = version == 0 ? 2 : 4;
    r.Get(int(countBytes));
    if (r.failed()) return false;
    bool ok = true;
    const Span entries{p.data + 4 + countBytes, p.size - 4 - countBytes};
    ok = for_each_box(entries,
                      [&](uint32_t type, Span e) {
                        if (type != fourcc("infe")) return;
                        Reader f(e);
                        const int v = int(f.Get(1));
                        f.Get(3);           // flags
                        if (v < 2) return;  // no item type: nothing this checks
                        const uint32_t id = uint32_t(f.Get(v == 2 ? 2 : 4));
                        f.Get(2);  // protection index
                        const uint32_t itemType = uint32_t(f.Get(4));
                        if (f.failed()) {
                          ok = false;
                          return;
                        }
                        fItems[id].type = itemType;
                      }) &&
         ok;
    return ok;
  }

  bool ParseLocations(Span p) {
    Reader r(p);
    const int version = int(r.Get(1));
    r.Skip(3);
    const int sizes = int(r.Get(1)), more = int(r.Get(1));
    const int offsetSize = sizes >> 4, lengthSize = sizes & 15;
    const int baseSize = more >> 4, indexSize = version >= 1 ? more & 15 : 0;
    const uint64_t count = r.Get(version < 2 ? 2 : 4);
    for (uint64_t i = 0; i < count && !r.failed(); i++) {
      const uint32_t id = uint32_t(r.Get(version < 2 ? 2 : 4));
      Location location;
      if (version >= 1) location.method = int(r.Get(2) & 15);
      r.Get(2);  // data reference index
      const uint64_t base = r.Get(baseSize);
      const uint64_t extents = r.Get(2);
      for (uint64_t e = 0; e < extents && !r.failed(); e++) {
        r.Get(indexSize);
        const uint64_t offset = r.Get(offsetSize);
        const uint64_t length = r.Get(lengthSize);
        location.extents.emplace_back(base + offset, length);
      }
      fLocations[id] = std::move(location);
    }
    return !r.failed();
  }

  bool ParseReferences(Span p) {
    Reader r(p);
    const int version = int(r.Get(1));
    r.Skip(3);
    if (r.failed()) return false;
    const int idBytes = version == 0 ? 2 : 4;
    bool ok = true;
    ok = for_each_box(Span{p.data + 4, p.size - 4},
                      [&](uint32_t type, Span e) {
                        Reader f(e);
                        Reference ref{type, uint32_t(f.Get(idBytes)), {}};
                        const uint64_t n = f.Get(2);
                        for (uint64_t i = 0; i < n && !f.failed(); i++)
                          ref.to.push_back(uint32_t(f.Get(idBytes)));
                        if (f.failed()) ok = false;
                        fReferences.push_back(std::move(ref));
                      }) &&
         ok;
    return ok;
  }

  bool ParseProperties(Span p) {
    std::vector<std::pair<uint32_t, Span>> properties;
    std::vector<Span> associations;
    const bool ok = for_each_box(p, [&](uint32_t type, Span e) {
      if (type == fourcc("ipco"))
        for_each_box(e, [&](uint32_t t, Span q) { properties.emplace_back(t, q); });
      else if (type == fourcc("ipma"))
        associations.push_back(e);
    });
    if (!ok) return false;
    for (const Span& a : associations) {
      Reader r(a);
      const int version = int(r.Get(1));
      const uint32_t flags = uint32_t(r.Get(3));
      const uint64_t entries = r.Get(4);
      for (uint64_t i = 0; i < entries && !r.failed(); i++) {
        const uint32_t id = uint32_t(r.Get(version < 1 ? 2 : 4));
        const uint64_t n = r.Get(1);
        for (uint64_t k = 0; k < n && !r.failed(); k++) {
          const uint64_t v = r.Get((flags & 1) != 0 ? 2 : 1);
          const uint64_t index = v & ((flags & 1) != 0 ? 0x7fff : 0x7f);
          if (index == 0 || index > properties.size()) continue;
          const uint32_t type = properties[index - 1].first;
          const Span q = properties[index - 1].second;
          Item& item = fItems[id];
          if (type == fourcc("ispe")) {
            Reader s(q);
            s.Get(4);
            item.ispe.width = s.Get(4);
            item.ispe.height = s.Get(4);
            item.hasIspe = !s.failed();
          } else if (type == fourcc("hvcC")) {
            item.hvcC = q;
          } else if (type == fourcc("av1C")) {
            item.av1C = q;
          } else if (type == fourcc("irot") && q.size >= 1) {
            item.turned = (q.data[0] & 1) != 0;
          }
        }
      }
      if (r.failed()) return false;
    }
    return true;
  }

  // The item's data as spans of the file or of idat; empty when it has
  // none this can follow.
  std::vector<Span> Data(uint32_t id) const {
    std::vector<Span> spans;
    const auto it = fLocations.find(id);
    if (it == fLocations.end() || it->second.method > 1) return spans;
    const Span source = it->second.method == 0 ? fFile : fIdat;
    for (const auto& e : it->second.extents) {
      if (e.first > source.size) return {};
      const uint64_t left = source.size - e.first;
      const uint64_t length = e.second == 0 ? left : e.second;
      if (length > left) return {};
      spans.push_back(Span{source.data + e.first, size_t(length)});
    }
    return spans;
  }

  std::vector<uint32_t> Inputs(uint32_t id) const {
    std::vector<uint32_t> inputs;
    for (const Reference& ref : fReferences)
      if (ref.type == fourcc("dimg") && ref.from == id)
        inputs.insert(inputs.end(), ref.to.begin(), ref.to.end());
    return inputs;
  }

  // For the whole image (bound.width 0), kTooLarge when an announced size
  // is over the pixel limit; for a part of one (a tile, an alpha image),
  // kCorrupt when it is larger than the whole by more than the padding.
  // kTooLarge too for a side no HEIF image has, kCorrupt for no pixels.
  // `what` names the announcement with its verb ("its grid announces").
  Status CheckSize(const Size& s, const Size& bound, const std::string& what) const {
    if (s.width == 0 || s.height == 0) return Status(ErrorCode::kCorrupt, what + " no pixels");
    if (s.width > 65535 || s.height > 65535 ||
        (bound.width == 0 && s.width * s.height > fMaxPixels))
      return Status(ErrorCode::kTooLarge, what + " " + text(s) + " pixels, over the limit of " +
                                              std::to_string(fMaxPixels) + " pixels");
    // (A part may be stored turned against the whole.)
    const auto within = [&](uint64_t w, uint64_t h) {
      return s.width <= w + kPadding && s.height <= h + kPadding;
    };
    if (bound.width != 0 && !within(bound.width, bound.height) &&
        !within(bound.height, bound.width))
      return Status(ErrorCode::kCorrupt,
                    what + " " + text(s) + " pixels for a part of a " + text(bound) + " image");
    return Status::Ok();
  }

  // A coded stream's size against the item's ispe (already checked): the
  // coded size may pad it (by at most kPadding); what is shown after the
  // conformance window may not be smaller than the ispe nor the coded size
  // larger. Without an ispe the coded size is checked as the item's.
  Status CheckCoded(const Item& item, const Size& coded, const Size& shown, const std::string& what,
                    const Size& bound) const {
    if (!item.hasIspe) return CheckSize(coded, bound, what);
    const Size& i = item.ispe;
    const auto fits = [&](uint64_t w, uint64_t h) {
      return coded.width >= w && coded.height >= h && shown.width <= w && shown.height <= h &&
             coded.width <= w + kPadding && coded.height <= h + kPadding;
    };
    if (!fits(i.width, i.height) && !(item.turned && fits(i.height, i.width)))
      return Status(ErrorCode::kCorrupt,
                    what + " " + text(coded) + " pixels where its ispe box says " + text(i));
    return Status::Ok();
  }

  Status CheckHevc(const Item& item, uint32_t id, const Size& bound) const {
    std::vector<std::vector<uint8_t>> sets;        // the parameter sets, hvcC's first
    if (item.hvcC.size < 23) return Status::Ok();  // libheif refuses it
    const int lengthBytes = (item.hvcC.data[21] & 3) + 1;
    Reader c(Span{item.hvcC.data + 22, item.hvcC.size - 22});
    const uint64_t arrays = c.Get(1);
    for (uint64_t a = 0; a < arrays && !c.failed(); a++) {
      const int type = int(c.Get(1) & 63);
      const uint64_t n = c.Get(2);
      for (uint64_t k = 0; k < n && !c.failed(); k++) {
        const uint64_t length = c.Get(2);
        if (type == 33)
          sets.push_back(c.Take(length));
        else
          c.Skip(length);
      }
    }
    // The item's own NAL units may hold parameter sets too, which the
    // decoder takes as well.
    Reader d(Data(id));
    while (!d.atEnd() && !d.failed()) {
      const uint64_t length = d.Get(lengthBytes);
      if (d.failed() || length < 2) break;
      const std::vector<uint8_t> head = d.Take(1);
      if (d.failed()) break;
      if (((head[0] >> 1) & 63) == 33) {
        std::vector<uint8_t> nal = head;
        const std::vector<uint8_t> rest = d.Take(std::min<uint64_t>(length - 1, 4096));
        nal.insert(nal.end(), rest.begin(), rest.end());
        sets.push_back(std::move(nal));
        if (length - 1 > 4096) d.Skip(length - 1 - 4096);
      } else {
        d.Skip(length - 1);
      }
    }
    for (const std::vector<uint8_t>& nal : sets) {
      Size coded, shown;
      if (!hevc_sps_size(nal, &coded, &shown))
        return Status(ErrorCode::kCorrupt, "its HEVC parameter sets cannot be read");
      Status s = CheckCoded(item, coded, shown, "its HEVC parameter sets announce", bound);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  }

  Status CheckAv1(const Item& item, uint32_t id, const Size& bound) const {
    // Sequence headers in av1C's configuration OBUs and in the item's data.
    std::vector<Span> sources[2];
    if (item.av1C.size > 4) sources[0].push_back(Span{item.av1C.data + 4, item.av1C.size - 4});
    sources[1] = Data(id);
    for (const std::vector<Span>& source : sources) {
      Reader r(source);
      while (!r.atEnd() && !r.failed()) {
        const uint64_t header = r.Get(1);
        const int type = int(header >> 3) & 15;
        if ((header & 4) != 0) r.Get(1);  // extension
        uint64_t size = 0;
        if ((header & 2) != 0) {
          for (int i = 0; i < 8; i++) {
            const uint64_t b = r.Get(1);
            size |= (b & 0x7f) << (7 * i);
            if ((b & 0x80) == 0) break;
          }
        } else {
          size = UINT64_MAX;  // to the end
        }
        if (r.failed()) break;
        if (type == 1) {
          const std::vector<uint8_t> payload = r.Take(std::min<uint64_t>(size, 1024));
          Size max;
          if (!av1_sequence_size(payload, &max))
            return Status(ErrorCode::kCorrupt, "its AV1 sequence header cannot be read");
          Status s = CheckCoded(item, max, max, "its AV1 sequence header announces", bound);
          if (!s.ok()) return s;
          if (size > 1024 && size != UINT64_MAX) r.Skip(size - 1024);
        } else if (size != UINT64_MAX) {
          r.Skip(size);
        }
        if (size == UINT64_MAX) break;
      }
    }
    return Status::Ok();
  }

  // A grid's or overlay's own description of its size, and its inputs.
  Status CheckDerived(const Item& item, uint32_t id, const Size& bound, int depth) {
    Reader r(Data(id));
    r.Get(1);  // version
    const uint64_t flags = r.Get(1);
    const int field = (flags & 1) != 0 ? 4 : 2;
    uint64_t tiles = 0;
    if (item.type == fourcc("grid")) {
      const uint64_t rows = r.Get(1) + 1, columns = r.Get(1) + 1;
      tiles = rows * columns;
    } else {
      r.Get(8);  // the canvas colour
    }
    Size size;
    size.width = r.Get(field);
    size.height = r.Get(field);
    if (r.failed()) return Status(ErrorCode::kCorrupt, "its grid cannot be read");
    const std::string what = item.type == fourcc("grid") ? "its grid" : "its overlay";
    Status s = CheckSize(size, bound, what + " announces");
    if (!s.ok()) return s;
    const auto is = [&](uint64_t w, uint64_t h) { return size.width == w && size.height == h; };
    if (item.hasIspe && !is(item.ispe.width, item.ispe.height) &&
        !(item.turned && is(item.ispe.height, item.ispe.width)))
      return Status(ErrorCode::kCorrupt, what + " announces " + text(size) +
                                             " pixels where its ispe box says " + text(item.ispe));
    const std::vector<uint32_t> inputs = Inputs(id);
    if (tiles != 0 && inputs.size() != tiles)
      return Status(ErrorCode::kCorrupt, "its grid has " + std::to_string(inputs.size()) +
                                             " tiles where it announces " + std::to_string(tiles));
    for (uint32_t input : inputs) {
      s = CheckItem(input, size, depth + 1);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  }

  Status CheckItem(uint32_t id, const Size& bound, int depth) {
    if (depth > kMaxDepth)
      return Status(ErrorCode::kCorrupt, "the image is derived from itself or nests too deep");
    if (!fChecked.insert(id).second) return Status::Ok();
    const auto found = fItems.find(id);
    if (found == fItems.end()) return Status::Ok();  // libheif says what is missing
    const Item& item = found->second;
    if (item.hasIspe) {
      Status s = CheckSize(item.ispe, bound, "its ispe box announces");
      if (!s.ok()) return s;
    }
    if (item.type == fourcc("hvc1")) return CheckHevc(item, id, bound);
    if (item.type == fourcc("av01")) return CheckAv1(item, id, bound);
    if (item.type == fourcc("grid") || item.type == fourcc("iovl"))
      return CheckDerived(item, id, bound, depth);
    if (item.type == fourcc("iden")) {
      for (uint32_t input : Inputs(id)) {
        Status s = CheckItem(input, item.hasIspe ? item.ispe : bound, depth + 1);
        if (!s.ok()) return s;
      }
    }
    return Status::Ok();
  }

  Span fFile, fIdat;
  uint32_t fPrimary = 0;
  std::map<uint32_t, Item> fItems;
  std::map<uint32_t, Location> fLocations;
  std::vector<Reference> fReferences;
  std::set<uint32_t> fChecked;
  uint64_t fMaxPixels = UINT64_MAX;
};

}  // namespace

Status check_heif_sizes(const uint8_t* file, size_t size, uint64_t maxPixels) {
  if (file == nullptr) return Status::Ok();
  HeifFile heif(file, size);
  if (!heif.Parse()) return Status::Ok();
  return heif.Check(maxPixels);
}

}  // namespace korvane_internal

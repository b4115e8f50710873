#include "tools/orl-admin/pe_version.h"

#include <algorithm>
#include <vector>

namespace admin {
namespace {

constexpr uint32_t kResourceDirectory = 2;
constexpr uint32_t kVersionType = 16;  // RT_VERSION
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr int kMaxDepth = 4;  // VS_VERSIONINFO, StringFileInfo, a table, its strings

// Little-endian reads that fail, rather than read past the end.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  bool Has(uint64_t at, uint64_t size) const {
    return at <= data_.size() && size <= data_.size() - at;
  }
  bool U16(uint64_t at, uint32_t* value) const {
    if (!Has(at, 2)) return false;
    *value = Byte(at) | Byte(at + 1) << 8;
    return true;
  }
  bool U32(uint64_t at, uint32_t* value) const {
    uint32_t low = 0, high = 0;
    if (!U16(at, &low) || !U16(at + 2, &high)) return false;
    *value = low | high << 16;
    return true;
  }

 private:
  uint32_t Byte(uint64_t at) const { return static_cast<unsigned char>(data_[at]); }
  std::string_view data_;
};

struct Section {
  uint32_t address, size, raw;
};

// UTF-16 text up to its NUL or `units`, as UTF-8.
std::string Utf16(const Bytes& bytes, uint64_t at, uint64_t units, uint64_t* end) {
  std::string text;
  uint32_t unit = 0;
  uint64_t i = 0;
  for (; i < units && bytes.U16(at + 2 * i, &unit) && unit != 0; ++i) {
    if (unit < 0x80) {
      text += static_cast<char>(unit);
    } else if (unit < 0x800) {
      text += static_cast<char>(0xC0 | unit >> 6);
      text += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | unit >> 12);
      text += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (unit & 0x3F));
    }
  }
  if (end) *end = at + 2 * (i + 1);  // past the NUL
  return text;
}

uint64_t Aligned(uint64_t at) { return (at + 3) & ~uint64_t{3}; }

std::string Version(uint32_t high, uint32_t low) {
  return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." +
         std::to_string(low >> 16) + "." + std::to_string(low & 0xFFFF);
}

class Reader {
 public:
  Reader(std::string_view image, std::string* why) : bytes_(image), why_(why) {}

  std::optional<VersionResource> Read() {
    uint32_t resource = 0;
    if (!Headers(&resource)) return std::nullopt;
    uint64_t data = 0, size = 0;
    if (!FindVersion(resource, &data, &size)) return std::nullopt;
    VersionResource found;
    if (!Block(data, data + size, 0, "", &found)) {
      Fail("the version resource is damaged");
      return std::nullopt;
    }
    if (found.file_version.empty()) {
      Fail("the version resource has no fixed part");
      return std::nullopt;
    }
    return found;
  }

 private:
  bool Fail(const std::string& why) {
    *why_ = why;
    return false;
  }

  bool Headers(uint32_t* resource) {
    uint32_t mz = 0, pe = 0, signature = 0, count = 0, optional_size = 0, magic = 0;
    if (!bytes_.U16(0, &mz) || mz != 0x5A4D || !bytes_.U32(0x3C, &pe) ||
        !bytes_.U32(pe, &signature) || signature != 0x4550) {
      return Fail("not a Windows image");
    }
    const uint64_t coff = uint64_t{pe} + 4, optional = coff + 20;
    uint32_t directories = 0, rva = 0;
    if (!bytes_.U16(coff + 2, &count) || !bytes_.U16(coff + 16, &optional_size) ||
        !bytes_.U16(optional, &magic) || (magic != 0x10B && magic != 0x20B)) {
      return Fail("a damaged image header");
    }
    const uint64_t table = magic == 0x10B ? 96 : 112;  // PE32, PE32+
    if (!bytes_.U32(optional + table - 4, &directories)) return Fail("a damaged image header");
    if (directories <= kResourceDirectory || !bytes_.U32(optional + table + 8 * 2, &rva) ||
        rva == 0) {
      return Fail("no version resource (the image has no resources)");
    }
    const uint64_t sections = optional + optional_size;
    for (uint32_t i = 0; i < count; ++i) {
      Section s{};
      uint32_t virtual_size = 0, raw_size = 0;
      const uint64_t at = sections + 40 * uint64_t{i};
      if (!bytes_.U32(at + 8, &virtual_size) || !bytes_.U32(at + 12, &s.address) ||
          !bytes_.U32(at + 16, &raw_size) || !bytes_.U32(at + 20, &s.raw)) {
        return Fail("a damaged section table");
      }
      s.size = std::max(virtual_size, raw_size);
      sections_.push_back(s);
    }
    uint64_t offset = 0;
    if (!Offset(rva, &offset)) return Fail("the resources lie outside the file");
    resources_ = offset;
    *resource = rva;
    return true;
  }

  bool Offset(uint64_t rva, uint64_t* offset) const {
    for (const Section& s : sections_) {
      if (rva >= s.address && rva - s.address < s.size) {
        *offset = rva - s.address + s.raw;
        return bytes_.Has(*offset, 1);
      }
    }
    return false;
  }

  // The entry of the directory with the id, or its first entry (id 0 with first); the
  // entry's offset word.
  bool Entry(uint64_t directory, bool first, uint32_t id, uint32_t* target) const {
    uint32_t named = 0, ids = 0;
    if (!bytes_.U16(directory + 12, &named) || !bytes_.U16(directory + 14, &ids)) return false;
    for (uint32_t i = 0; i < named + ids; ++i) {
      uint32_t name = 0;
      const uint64_t at = directory + 16 + 8 * uint64_t{i};
      if (!bytes_.U32(at, &name) || !bytes_.U32(at + 4, target)) return false;
      if (first || (i >= named && name == id)) return true;
    }
    return false;
  }

  bool FindVersion(uint32_t, uint64_t* data, uint64_t* size) {
    uint64_t directory = resources_;
    uint32_t target = 0;
    // The type, then its first name: directories; under the name the first language's entry.
    for (int level = 0; level < 2; ++level) {
      if (!Entry(directory, level > 0, kVersionType, &target) || (target & 0x80000000) == 0) {
        return Fail("no version resource");
      }
      directory = resources_ + (target & 0x7FFFFFFF);
    }
    // Leaves are data entries: the data's address (an RVA) and size.
    if (!Entry(directory, true, 0, &target) || (target & 0x80000000) != 0) {
      return Fail("no version resource");
    }
    uint32_t rva = 0, length = 0;
    const uint64_t leaf = resources_ + target;
    if (!bytes_.U32(leaf, &rva) || !bytes_.U32(leaf + 4, &length) || !Offset(rva, data) ||
        !bytes_.Has(*data, length)) {
      return Fail("the version resource lies outside the file");
    }
    *size = length;
    return true;
  }

  // One block: length, value length, type, key, value, children; `parent` is the parent
  // block's key.
  bool Block(uint64_t at, uint64_t limit, int depth, const std::string& parent,
             VersionResource* found) {
    uint32_t length = 0, value_length = 0, type = 0;
    if (depth > kMaxDepth || !bytes_.U16(at, &length) || !bytes_.U16(at + 2, &value_length) ||
        !bytes_.U16(at + 4, &type) || length < 6 || at + length > limit) {
      return false;
    }
    const uint64_t end = at + length;
    uint64_t key_end = 0;
    const std::string key = Utf16(bytes_, at + 6, (end - at - 6) / 2, &key_end);
    const uint64_t value = Aligned(key_end);
    const uint64_t value_bytes = type == 1 ? uint64_t{value_length} * 2 : value_length;
    if (value > end || value_bytes > end - value) return false;
    if (depth == 0) {
      uint32_t signature = 0, words[4] = {};
      if (value_bytes >= 52 && bytes_.U32(value, &signature) && signature == kFixedSignature &&
          bytes_.U32(value + 8, &words[0]) && bytes_.U32(value + 12, &words[1]) &&
          bytes_.U32(value + 16, &words[2]) && bytes_.U32(value + 20, &words[3])) {
        found->file_version = Version(words[0], words[1]);
        found->product_version = Version(words[2], words[3]);
      }
    } else if (depth == 3 && parent_table_ == 1) {
      if (found->strings.find(key) == found->strings.end()) {
        found->strings[key] = Utf16(bytes_, value, value_bytes / 2, nullptr);
      }
    }
    // A string table is the child of StringFileInfo: only the first one is read.
    if (depth == 2 && parent == "StringFileInfo") ++parent_table_;
    for (uint64_t child = Aligned(value + value_bytes); child + 6 <= end;) {
      uint32_t child_length = 0;
      if (!bytes_.U16(child, &child_length) || child_length == 0) break;
      if (!Block(child, end, depth + 1, key, found)) return false;
      child = Aligned(child + child_length);
    }
    return true;
  }

  Bytes bytes_;
  std::string* why_;
  std::vector<Section> sections_;
  uint64_t resources_ = 0;
  int parent_table_ = 0;
};

}  // namespace

std::optional<VersionResource> ReadVersionResource(std::string_view image, std::string* why) {
  return Reader(image, why).Read();
}

}  // namespace admin

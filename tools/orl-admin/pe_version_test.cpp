// The version resource read from an image's bytes: a small image made here the way the
// resource compiler lays one out, and every cut and damaged copy of it, which must give no
// answer or a sound one, never a read outside the bytes.
#include "tools/orl-admin/pe_version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace admin {
namespace {

void Put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  Put16(s, at, v & 0xFFFF);
  Put16(s, at + 2, v >> 16);
}
std::string Wide(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out + std::string(2, '\0');
}
void Pad(std::string& s) { s.resize((s.size() + 3) & ~size_t{3}, '\0'); }

// One block: length, value length, type, key, value, children.
std::string Node(const std::string& key, bool text, const std::string& value,
                 const std::vector<std::string>& children) {
  std::string b(6, '\0');
  b += Wide(key);
  Pad(b);
  b += value;
  for (const std::string& child : children) {
    Pad(b);
    b += child;
  }
  Put16(b, 0, static_cast<uint32_t>(b.size()));
  Put16(b, 2, static_cast<uint32_t>(text ? value.size() / 2 : value.size()));
  Put16(b, 4, text ? 1 : 0);
  return b;
}

std::string VersionBlock() {
  std::string fixed(52, '\0');
  Put32(fixed, 0, 0xFEEF04BD);
  Put32(fixed, 4, 0x10000);
  Put32(fixed, 8, 1 << 16 | 2);  // file 1.2.3.4
  Put32(fixed, 12, 3 << 16 | 4);
  Put32(fixed, 16, 5 << 16 | 6);  // product 5.6.7.8
  Put32(fixed, 20, 7 << 16 | 8);
  const auto text = [](const char* key, const char* value) {
    return Node(key, true, Wide(value), {});
  };
  const std::string first = Node(
      "040904B0", true, "", {text("FileDescription", "A tool"), text("ProductVersion", "5.6.7")});
  const std::string second = Node("041904E3", true, "", {text("FileDescription", "other")});
  std::string translation(4, '\0');
  Put32(translation, 0, 0x04B00409);
  const std::string var =
      Node("VarFileInfo", true, "", {Node("Translation", false, translation, {})});
  return Node("VS_VERSION_INFO", false, fixed,
              {Node("StringFileInfo", true, "", {first, second}), var});
}

// A PE32 image of one section, .rsrc at RVA 0x1000, file offset 0x200.
std::string Image() {
  std::string image(0x200, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 0x3C, 0x40);
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  const size_t coff = 0x44, optional = coff + 20;
  Put16(image, coff, 0x14C);
  Put16(image, coff + 2, 1);
  Put16(image, coff + 16, 224);
  Put16(image, optional, 0x10B);
  Put32(image, optional + 92, 16);
  std::string rsrc(0x58, '\0');
  const auto directory = [&](size_t at, uint32_t id, uint32_t target) {
    Put16(rsrc, at + 14, 1);
    Put32(rsrc, at + 16, id);
    Put32(rsrc, at + 20, target);
  };
  directory(0x00, 16, 0x80000000 | 0x18);
  directory(0x18, 1, 0x80000000 | 0x30);
  directory(0x30, 0x409, 0x48);
  const std::string version = VersionBlock();
  Put32(rsrc, 0x48, 0x1000 + 0x58);
  Put32(rsrc, 0x4C, static_cast<uint32_t>(version.size()));
  rsrc += version;
  Put32(image, optional + 96 + 16, 0x1000);
  Put32(image, optional + 96 + 20, static_cast<uint32_t>(rsrc.size()));
  const size_t section = optional + 224;
  image.replace(section, 5, ".rsrc");
  Put32(image, section + 8, static_cast<uint32_t>(rsrc.size()));
  Put32(image, section + 12, 0x1000);
  Put32(image, section + 16, static_cast<uint32_t>(rsrc.size()));
  Put32(image, section + 20, 0x200);
  return image + rsrc;
}

TEST(PeVersion, ReadsTheFixedPartAndTheFirstStringTable) {
  std::string why;
  const auto found = ReadVersionResource(Image(), &why);
  ASSERT_TRUE(found) << why;
  EXPECT_EQ(found->file_version, "1.2.3.4");
  EXPECT_EQ(found->product_version, "5.6.7.8");
  EXPECT_EQ(found->strings.at("FileDescription"), "A tool");
  EXPECT_EQ(found->strings.at("ProductVersion"), "5.6.7");
  EXPECT_EQ(found->strings.size(), 2u);
}

TEST(PeVersion, RefusesWhatIsNoImageWithAReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  std::string no_resources = Image();
  Put32(no_resources, 0x58 + 96 + 16, 0);
  std::string other_type = Image();
  Put32(other_type, 0x200 + 16, 3);  // an icon, not a version
  const Case cases[] = {
      {"empty", "", "not a Windows image"},
      {"text", "#!/bin/sh\n", "not a Windows image"},
      {"an ELF file",
       "\x7f"
       "ELF\x01\x01\x01",
       "not a Windows image"},
      {"no resources", no_resources, "no version resource (the image has no resources)"},
      {"no version among them", other_type, "no version resource"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(ReadVersionResource(c.bytes, &why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
}

// Every length and every byte changed in turn: an answer or a reason, no read past the bytes
// (the sanitizers watch), no answer with another fixed version.
TEST(PeVersion, CutOrDamagedImagesNeverReadOutside) {
  const std::string image = Image();
  for (size_t size = 0; size < image.size(); ++size) {
    std::string why;
    const auto found = ReadVersionResource(std::string_view(image).substr(0, size), &why);
    EXPECT_FALSE(found) << "cut to " << size;
    EXPECT_FALSE(why.empty()) << "cut to " << size;
  }
  for (size_t at = 0; at < image.size(); ++at) {
    for (const unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string damaged = image;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      std::string why;
      const auto found = ReadVersionResource(damaged, &why);
      if (!found) {
        EXPECT_FALSE(why.empty()) << at;
      }
    }
  }
}

}  // namespace
}  // namespace admin

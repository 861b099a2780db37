#include "tools/check/sbom.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sdk/buildinfo/sbom.h"

namespace check {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxSection = 64 << 20;  // far more than any record
constexpr uint64_t kMaxSections = 1 << 20;

class ElfFile {
 public:
  ElfFile(std::ifstream& in, uint64_t size, const std::string& path)
      : in_(in), size_(size), path_(path) {}

  // Reads `len` bytes at `offset`, within the file.
  bool Read(uint64_t offset, void* to, uint64_t len) {
    if (offset > size_ || len > size_ - offset) return false;
    in_.seekg(std::streamoff(offset));
    in_.read(static_cast<char*>(to), std::streamsize(len));
    return bool(in_);
  }

  Error Fail(const std::string& why) const { return Error::New(path_ + ": " + why); }

  template <class Ehdr, class Shdr>
  Result<std::string> Section(std::string_view name) {
    Ehdr eh{};
    if (!Read(0, &eh, sizeof eh)) return Fail("not an ELF executable (too short)");
    if (eh.e_shoff == 0) return Fail("has no section table");
    if (eh.e_shentsize < sizeof(Shdr)) return Fail("not a valid ELF file (section header size)");
    auto header = [&](uint64_t i, Shdr* sh) {
      return Read(eh.e_shoff + i * eh.e_shentsize, sh, sizeof *sh);
    };
    uint64_t count = eh.e_shnum;
    uint64_t names = eh.e_shstrndx;
    if (count == 0 || names == SHN_XINDEX) {  // too many sections: the counts are in section 0
      Shdr first{};
      if (!header(0, &first)) return Fail("not a valid ELF file (section table)");
      if (count == 0) count = first.sh_size;
      if (names == SHN_XINDEX) names = first.sh_link;
    }
    if (count > kMaxSections || names >= count) {
      return Fail("not a valid ELF file (section count)");
    }
    Shdr strtab{};
    if (!header(names, &strtab) || strtab.sh_size > kMaxSection) {
      return Fail("not a valid ELF file (section names)");
    }
    std::string table(strtab.sh_size, '\0');
    if (!Read(strtab.sh_offset, table.data(), table.size())) {
      return Fail("not a valid ELF file (section names)");
    }
    for (uint64_t i = 0; i < count; ++i) {
      Shdr sh{};
      if (!header(i, &sh)) return Fail("not a valid ELF file (section table)");
      if (sh.sh_name >= table.size()) continue;
      if (std::string_view(table.c_str() + sh.sh_name) != name) continue;
      if (sh.sh_type == SHT_NOBITS || sh.sh_size > kMaxSection) {
        return Fail("section " + std::string(name) + " holds no text");
      }
      std::string text(sh.sh_size, '\0');
      if (!Read(sh.sh_offset, text.data(), text.size())) {
        return Fail("section " + std::string(name) + " lies outside the file");
      }
      text.resize(std::strlen(text.c_str()));
      return text;
    }
    return Fail("has no section " + std::string(name) +
                " (built without a bill of materials, or not a plugin executable)");
  }

 private:
  std::ifstream& in_;
  const uint64_t size_;
  const std::string& path_;
};

std::string Member(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string Property(const boost::json::object& component, std::string_view name) {
  auto* props = component.if_contains("properties");
  if (!props || !props->is_array()) return "";
  for (const auto& p : props->as_array()) {
    if (p.is_object() && Member(p.as_object(), "name") == name) {
      return Member(p.as_object(), "value");
    }
  }
  return "";
}

}  // namespace

Result<std::string> ReadElfSection(const std::string& path, std::string_view section) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!in || ec) return Error::New(path + ": cannot read");
  unsigned char ident[EI_NIDENT] = {};
  ElfFile elf(in, size, path);
  if (!elf.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return elf.Fail("not an ELF executable");
  }
  if (ident[EI_DATA] != ELFDATA2LSB) return elf.Fail("not a little-endian ELF file");
  if (ident[EI_CLASS] == ELFCLASS64) return elf.Section<Elf64_Ehdr, Elf64_Shdr>(section);
  if (ident[EI_CLASS] == ELFCLASS32) return elf.Section<Elf32_Ehdr, Elf32_Shdr>(section);
  return elf.Fail("not a valid ELF file (class)");
}

Result<std::vector<std::string>> SbomExecutables(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    if (!fs::is_regular_file(path, ec)) return Error::New(path + ": no such file or folder");
    return std::vector<std::string>{path};
  }
  const fs::path manifest = fs::path(path) / "plugin.json";
  std::ifstream in(manifest, std::ios::binary);
  if (!in)
    return Error::New(manifest.string() + ": cannot read (is " + path + " a plugin folder?)");
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code jec;
  auto v = boost::json::parse(text.str(), jec);
  if (jec || !v.is_object()) return Error::New(manifest.string() + ": not a JSON object");
  const std::string executable = Member(v.as_object(), "executable");
  if (executable.empty()) return Error::New(manifest.string() + ": no \"executable\"");
  fs::path dir = path;
  if (fs::is_directory(dir / "dist", ec)) dir /= "dist";
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string file = e.path().filename().string();
    if (e.is_regular_file(ec) && file.starts_with(executable + "_") && !file.ends_with(".json")) {
      found.push_back(e.path().string());
    }
  }
  std::sort(found.begin(), found.end());
  if (found.empty()) {
    return Error::New(dir.string() + ": no " + executable + "_<os>_<arch> executable");
  }
  return found;
}

Result<std::string> FormatSbom(std::string_view json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return Error::New("the bill of materials is not a JSON object");
  const auto& bom = v.as_object();
  if (Member(bom, "bomFormat") != "CycloneDX") {
    return Error::New("the bill of materials is not CycloneDX");
  }
  std::string program, os;
  if (auto* m = bom.if_contains("metadata"); m && m->is_object()) {
    if (auto* c = m->as_object().if_contains("component"); c && c->is_object()) {
      program = Member(c->as_object(), "name") + " " + Member(c->as_object(), "version");
    }
  }
  std::vector<std::array<std::string, 4>> rows = {
      {"library", "version", "Debian package", "Debian version"}};
  if (auto* cs = bom.if_contains("components"); cs && cs->is_array()) {
    for (const auto& c : cs->as_array()) {
      if (!c.is_object()) continue;
      const auto& o = c.as_object();
      if (Member(o, "type") == "operating-system") {
        os = Member(o, "name") + " " + Member(o, "version");
        continue;
      }
      std::string package = Member(o, "name");
      if (Property(o, "debian:architecture") == "source") package += " (source, built here)";
      rows.push_back({Property(o, "upstream:name"), Property(o, "upstream:version"), package,
                      Member(o, "version")});
    }
  }
  std::array<size_t, 4> width{};
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out = program + ": " + std::to_string(rows.size() - 1) +
                    " libraries linked statically" + (os.empty() ? "" : ", from " + os) + "\n";
  for (const auto& r : rows) {
    std::string line = " ";
    for (size_t i = 0; i < r.size(); ++i) {
      line += " " + r[i];
      if (i + 1 < r.size()) line.append(width[i] - r[i].size() + 1, ' ');
    }
    out += line + "\n";
  }
  return out;
}

int ShowSbom(const std::string& path, bool raw, std::ostream& out, std::ostream& err) {
  auto executables = SbomExecutables(path);
  if (!executables.ok()) {
    err << "vantrel-check: " << executables.error().message() << "\n";
    return 2;
  }
  for (const auto& exe : *executables) {
    auto text = ReadElfSection(exe, sdk::buildinfo::kSbomSection);
    if (!text.ok()) {
      err << "vantrel-check: " << text.error().message() << "\n";
      return 2;
    }
    if (raw) {
      out << *text;
      continue;
    }
    auto table = FormatSbom(*text);
    if (!table.ok()) {
      err << "vantrel-check: " << exe << ": " << table.error().message() << "\n";
      return 2;
    }
    out << exe << "\n" << *table;
  }
  out.flush();
  return 0;
}

}  // namespace check

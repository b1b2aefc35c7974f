// The shared library's exported set: the dynamic symbol table of
// libkestro.so, read straight from its ELF image (so the check works for a
// cross-built library too), must define exactly the 54 functions and the
// two default records of the embedding interface, and its dynamic section
// must need none of the support libraries linked into it. OpenSSL is opened
// only when a program first needs TLS: neither the library nor the host
// needs it, nor names any of its symbols.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <set>
#include <string>
#include <vector>

namespace kestro::test {
namespace {

const char* const kExported[] = {
    "KestroInitVM",         "KestroShutdownVM",     "KestroSetNotifyHandler", "KestroSetArgs",
    "KestroSetLogHandler",  "KestroCreateContext",  "KestroDestroyContext",   "KestroLoadSource",
    "KestroLoadSourceText", "KestroLoadBytecode",   "KestroRunFile",          "KestroPump",
    "KestroRunToCompletion", "KestroHasWork",       "KestroInterrupt",        "KestroHasFunction",
    "KestroGetFunction",    "KestroCall",           "KestroCallValue",        "KestroNil",
    "KestroBool",           "KestroInt",            "KestroFloat",            "KestroStringN",
    "KestroString",         "KestroIsNil",          "KestroIsBool",           "KestroIsInt",
    "KestroIsFloat",        "KestroIsString",       "KestroIsArray",          "KestroIsObject",
    "KestroIsInstance",     "KestroIsCallable",     "KestroClassName",        "KestroAsInt",
    "KestroAsFloat",        "KestroAsBool",         "KestroAsString",         "KestroBlockData",
    "KestroArrayNew",       "KestroArrayLen",       "KestroArrayGet",         "KestroArrayGetInt",
    "KestroArrayGetFloat",  "KestroArrayAppend",    "KestroObjectNew",        "KestroObjectLen",
    "KestroObjectGet",      "KestroObjectSet",      "KestroObjectNext",       "KestroRetain",
    "KestroReleaseValue",   "KestroRegisterModule", "kestroConfigDefaults",   "kestroOptionsDefaults",
};

std::vector<uint8_t> ReadWhole(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path, "rb");
  if (!f) return bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

// The section of the given type and the string table it links to, both
// within the image; false when the image is not a 64-bit ELF with one.
bool FindLinkedSection(const std::vector<uint8_t>& image, uint32_t type, Elf64_Shdr* section, Elf64_Shdr* strings) {
  if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS64)
    return false;
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  if (eh.e_shoff == 0 || eh.e_shoff + uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr) > image.size()) return false;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), image.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_type != type || sh.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    if (sh.sh_offset + sh.sh_size > image.size() || strtab.sh_offset + strtab.sh_size > image.size()) return false;
    *section = sh;
    *strings = strtab;
    return true;
  }
  return false;
}

// The names of the defined global or weak symbols of the dynamic symbol
// table (functions and objects); false when the image is not a 64-bit ELF.
bool DefinedDynamicSymbols(const std::vector<uint8_t>& image, std::set<std::string>* out) {
  Elf64_Shdr sh, strtab;
  if (!FindLinkedSection(image, SHT_DYNSYM, &sh, &strtab)) return false;
  const size_t count = sh.sh_size / sizeof(Elf64_Sym);
  for (size_t i = 0; i < count; i++) {
    Elf64_Sym sym;
    std::memcpy(&sym, image.data() + sh.sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
    const unsigned bind = ELF64_ST_BIND(sym.st_info);
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS) continue;
    if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
    if (type != STT_FUNC && type != STT_OBJECT) continue;
    if (sym.st_name >= strtab.sh_size) return false;
    out->insert(reinterpret_cast<const char*>(image.data() + strtab.sh_offset + sym.st_name));
  }
  return true;
}

// The names of the undefined symbols of the dynamic symbol table; false
// when the image is not a 64-bit ELF.
bool UndefinedDynamicSymbols(const std::vector<uint8_t>& image, std::vector<std::string>* out) {
  Elf64_Shdr sh, strtab;
  if (!FindLinkedSection(image, SHT_DYNSYM, &sh, &strtab)) return false;
  for (size_t i = 1; i < sh.sh_size / sizeof(Elf64_Sym); i++) {
    Elf64_Sym sym;
    std::memcpy(&sym, image.data() + sh.sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
    if (sym.st_shndx != SHN_UNDEF) continue;
    if (sym.st_name >= strtab.sh_size) return false;
    out->push_back(reinterpret_cast<const char*>(image.data() + strtab.sh_offset + sym.st_name));
  }
  return true;
}

// The DT_NEEDED entries of the dynamic section; false when the image is not
// a 64-bit ELF with one.
bool NeededLibraries(const std::vector<uint8_t>& image, std::vector<std::string>* out) {
  Elf64_Shdr sh, strtab;
  if (!FindLinkedSection(image, SHT_DYNAMIC, &sh, &strtab)) return false;
  for (size_t i = 0; i < sh.sh_size / sizeof(Elf64_Dyn); i++) {
    Elf64_Dyn d;
    std::memcpy(&d, image.data() + sh.sh_offset + i * sizeof(Elf64_Dyn), sizeof d);
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag != DT_NEEDED) continue;
    if (d.d_un.d_val >= strtab.sh_size) return false;
    out->push_back(reinterpret_cast<const char*>(image.data() + strtab.sh_offset + d.d_un.d_val));
  }
  return true;
}

TEST(ExportsTest, SharedLibraryExportsExactlyTheInterface) {
  const std::vector<uint8_t> image = ReadWhole(KESTRO_SHARED_LIBRARY);
  ASSERT_FALSE(image.empty()) << KESTRO_SHARED_LIBRARY;
  std::set<std::string> exported;
  ASSERT_TRUE(DefinedDynamicSymbols(image, &exported));
  const std::set<std::string> expected(std::begin(kExported), std::end(kExported));
  ASSERT_EQ(expected.size(), 56u);
  for (const std::string& name : expected) EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
  for (const std::string& name : exported) EXPECT_TRUE(expected.count(name)) << "exported by mistake: " << name;
}

// Every start of a program pays the dynamic loader for each library the
// runtime needs: the C++ support library and the crypto libraries are linked
// into libkestro.so (hidden), so none of them may be needed at load time.
TEST(ExportsTest, SharedLibraryCarriesItsSupportLibrariesInside) {
  const std::vector<uint8_t> image = ReadWhole(KESTRO_SHARED_LIBRARY);
  ASSERT_FALSE(image.empty()) << KESTRO_SHARED_LIBRARY;
  std::vector<std::string> needed;
  ASSERT_TRUE(NeededLibraries(image, &needed));
  bool c_library = false;
  for (const std::string& name : needed) {
    c_library = c_library || name.rfind("libc.so", 0) == 0;
    for (const char* carried : {"libstdc++", "libgcc_s", "libsodium", "libargon2"})
      EXPECT_NE(name.rfind(carried, 0), 0u) << "needs " << name;
  }
  EXPECT_TRUE(c_library);
}

// The prefixes of OpenSSL's exported names (libssl and libcrypto).
bool IsOpenSslName(const std::string& name) {
  for (const char* prefix : {"SSL_", "TLS_", "DTLS_", "OPENSSL_", "CRYPTO_", "ERR_", "BIO_", "X509", "EVP_", "PKCS12_",
                             "OSSL_", "d2i_", "i2d_", "PEM_", "ASN1_"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// A hello program must not pay for OpenSSL's thousands of bindings: the
// library and the host load it only through dlopen.
TEST(ExportsTest, NeitherLibraryNorHostNeedsOpenSsl) {
  for (const char* path : {KESTRO_SHARED_LIBRARY, KESTRO_HOST_BINARY}) {
    const std::vector<uint8_t> image = ReadWhole(path);
    ASSERT_FALSE(image.empty()) << path;
    std::vector<std::string> needed;
    ASSERT_TRUE(NeededLibraries(image, &needed)) << path;
    for (const std::string& name : needed)
      for (const char* loaded_later : {"libssl", "libcrypto"})
        EXPECT_NE(name.rfind(loaded_later, 0), 0u) << path << " needs " << name;
    std::vector<std::string> undefined;
    ASSERT_TRUE(UndefinedDynamicSymbols(image, &undefined)) << path;
    EXPECT_FALSE(undefined.empty()) << path << ": no undefined symbol read (the C library's at least)";
    for (const std::string& name : undefined) EXPECT_FALSE(IsOpenSslName(name)) << path << " refers to " << name;
  }
}

}  // namespace
}  // namespace kestro::test

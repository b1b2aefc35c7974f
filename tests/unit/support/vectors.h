// Reading the reference tables of tests/data/vectors: tab-separated rows of
// hexadecimal fields ('-' for an empty one, '#' lines are headers), and
// the hex conversions the table tests compare through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestro::test {

using Bytes = std::vector<uint8_t>;

inline std::string HexOf(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}
inline std::string HexOf(const Bytes& bytes) { return HexOf(bytes.data(), bytes.size()); }

// The bytes of a hex field; "-" is empty.
inline Bytes BytesOfHex(const std::string& field) {
  Bytes out;
  if (field == "-") return out;
  for (size_t i = 0; i + 1 < field.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(field.substr(i, 2), nullptr, 16)));
  return out;
}

// The data rows of tests/data/vectors/<relative> (header lines dropped);
// empty when the file cannot be read.
inline std::vector<std::vector<std::string>> ReadVectorRows(const std::string& relative) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(std::string(KESTRO_VECTORS_DIR) + "/" + relative);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

}  // namespace kestro::test

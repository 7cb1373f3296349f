// The configuration file reader: any file content gives a record (or is set
// aside as not an object), and the record written out reads back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/cloud_config.hpp"
#include "codec/json.hpp"
#include "fuzz_check.hpp"

namespace {

// As the store reads the file; nothing when it would be set aside.
bool readFile(std::string_view bytes, rh::cloud::CloudConfig& c) {
  auto doc = rh::json::decode(bytes);
  if (!doc || !doc->value.is_object()) return false;
  rh::json::FieldReader reader(*doc);
  (void)rh::cloud::readCloudConfig(reader, c);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  rh::cloud::CloudConfig c;
  if (!readFile(bytes, c)) return 0;

  const std::string once = rh::json::encodeIndented(rh::cloud::toRecord(c));
  rh::cloud::CloudConfig back;
  FUZZ_CHECK(readFile(once, back));
  FUZZ_CHECK(rh::json::encodeIndented(rh::cloud::toRecord(back)) == once);
  return 0;
}

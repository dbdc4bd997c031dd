#include "app/mcp/json_size.h"

#include <memory>

namespace korvane::mcp {
namespace {

// An output of the library's writer that only counts.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++bytes_; }
  void write_characters(const char*, size_t length) override { bytes_ += length; }
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

}  // namespace

size_t dumped_json_size(const Json& value) {
  auto out = std::make_shared<CountingOutput>();
  // As dump_json writes: no indentation, non-ASCII kept, invalid UTF-8 replaced.
  nlohmann::detail::serializer<Json> writer(out, ' ', Json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
  return out->bytes();
}

}  // namespace korvane::mcp

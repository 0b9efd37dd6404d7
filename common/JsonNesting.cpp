#include "common/JsonNesting.h"

#include <string>

#include <nlohmann/json.hpp>

namespace tessun::common {

namespace {

using nlohmann::json;

// Counts the levels as the parser enters and leaves them, and stops it at the
// first level past the limit.
class NestingScan final : public nlohmann::json_sax<json> {
public:
    explicit NestingScan(std::size_t levels) : levels_(levels) {}

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool tooDeep() const { return tooDeep_; }

private:
    bool enter() {
        if (++depth_ > levels_) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t levels_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

} // namespace

bool jsonNestsDeeperThan(std::string_view text, std::size_t levels) {
    NestingScan scan(levels);
    // Not strict: whatever follows the first value cannot nest that value deeper.
    json::sax_parse(text.begin(), text.end(), &scan, json::input_format_t::json, /*strict=*/false);
    return scan.tooDeep();
}

} // namespace tessun::common

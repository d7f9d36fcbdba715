#ifndef TERVALO_CONFIG_PARAMETER_PARSER_HPP
#define TERVALO_CONFIG_PARAMETER_PARSER_HPP

// One configuration source (command-line arguments, JSON text or YAML text)
// with typed lookups by key text or by key digest, deprecation warnings and a
// report of keys nobody read. A parser is created, filled by one source,
// read, checked and destroyed on one thread; it is not thread-safe.

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <set>
#include <string>
#include <vector>

class ParameterParser {
public:
    // SHA-256 of the salt followed by the key text.
    using KeyDigest = std::array<std::uint8_t, 32>;

    ParameterParser();
    virtual ~ParameterParser();
    ParameterParser(const ParameterParser &) = delete;
    ParameterParser &operator=(const ParameterParser &) = delete;

    // Sources: exactly one of these fills a parser.
    void parseJson(std::istream &stream);
    void parseYaml(std::istream &stream);
    void parseCommandLine(int argc, const char *const *argv);
    void setValue(const std::string &key, const std::string &value);

    static KeyDigest digest(const std::string &key);
    static bool digestMatches(const KeyDigest &digest, const std::string &text);

    // The registered key text with this digest, or null.
    const std::string *findKey(const KeyDigest &digest) const;

    bool has(const std::string &key) const;
    bool has(const KeyDigest &digest) const;

    // T: int, unsigned, float, double, bool, std::string and std::vector of
    // int, double or std::string.
    template <typename T> T get(const std::string &key);
    template <typename T> T get(const KeyDigest &digest);

    // Prints the deprecation line and marks the key read, when present.
    void warnDeprecated(const std::string &name, const std::string &hint);

    std::set<std::string> unusedKeys() const;
    // Throws std::runtime_error "invalid parameter(s): a b ..." for unread keys.
    virtual void check();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

#endif

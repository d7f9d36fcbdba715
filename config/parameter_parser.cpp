/*
 * Collects configuration values from command-line arguments, JSON and YAML, then hands them out
 * converted to the type a caller asks for. Command-line and JSON values share one text map filled
 * through setValue, while YAML entries stay as nodes in a second map; get looks in the text map
 * first, so an argument overrides a YAML setting. Keys are registered under a salted digest as
 * they arrive, which lets callers look one up without holding its name. Successful lookups mark
 * the key as used, so check must come after all the readers: it throws for whatever nobody asked
 * for.
 */
#include "config/parameter_parser.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "config/key_salt.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace {

// Takes the first eight digest bytes as a little-endian number, so bytes 01 02 followed by zeros
// give 0x0201. SHA-256 output is already evenly spread, so no further mixing is needed.
struct DigestHash {
    std::size_t operator()(const ParameterParser::KeyDigest &d) const {
        std::uint64_t h = 0;
        for (int i = 7; i >= 0; --i) h = (h << 8) | d[i];
        return static_cast<std::size_t>(h);
    }
};

// Two lowercase digits per byte, high half first: 0xa7 becomes "a7". It serves the error for an
// unknown digest, where no key name is available to print.
std::string hexText(const ParameterParser::KeyDigest &digest) {
    static const char *hex = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : digest) {
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 15]);
    }
    return text;
}

// Text converters of the command-line and JSON forms. They throw a
// std::logic_error when the text does not convert.
template <typename T> struct TextConverter;

// std::stoi throws std::invalid_argument or std::out_of_range, both derived from std::logic_error,
// which is what get catches. The name member ends up in the message the user sees.
template <> struct TextConverter<int> {
    static constexpr const char *name = "integer";
    static int convert(const std::string &s) { return std::stoi(s); }
};
template <> struct TextConverter<unsigned> {
    static constexpr const char *name = "unsigned";
    // Negative values wrap modulo 2^32, as with a plain cast.
    static unsigned convert(const std::string &s) { return static_cast<unsigned>(std::stoi(s)); }
};
template <> struct TextConverter<float> {
    static constexpr const char *name = "float";
    static float convert(const std::string &s) { return std::stof(s); }
};
template <> struct TextConverter<double> {
    static constexpr const char *name = "double";
    static double convert(const std::string &s) { return std::stod(s); }
};
template <> struct TextConverter<bool> {
    static constexpr const char *name = "boolean";
    static bool convert(const std::string &s) {
        // An argument without "=" is stored with an empty value, so a bare -name reads as true
        // here.
        if (s.empty() || s == "true") return true;
        if (s == "false") return false;
        throw std::invalid_argument("not a boolean");
    }
};
template <> struct TextConverter<std::string> {
    static constexpr const char *name = "string";
    static std::string convert(const std::string &s) { return s; }
};

// Converters for one element of a comma-separated list. A further vector type needs a
// specialization here as well as an instantiation at the end.
template <typename E> struct ListElement;
template <> struct ListElement<int> {
    static constexpr const char *name = "int";
    static int convert(const std::string &s) { return std::stoi(s); }
};
template <> struct ListElement<double> {
    static constexpr const char *name = "double";
    static double convert(const std::string &s) { return std::stod(s); }
};
template <> struct ListElement<std::string> {
    static constexpr const char *name = "string";
    static std::string convert(const std::string &s) { return s; }
};

// Lets get choose between list and single-value conversion at compile time. Element exists only
// for vectors, so it may be named only inside the vector branch.
template <typename T> struct IsVector : std::false_type {};
template <typename E> struct IsVector<std::vector<E>> : std::true_type {
    using Element = E;
};

} // namespace

struct ParameterParser::Impl {
    // Top-level YAML entries, key text to value node.
    std::map<std::string, YAML::Node> yamlRoot;
    // Digest to key text. A digest cannot be turned back into a name, so only keys that some
    // source supplied can be found through it.
    std::unordered_map<KeyDigest, std::string, DigestHash> keyTexts;
    std::map<std::string, std::string> textValues;
    // Holds names regardless of source: when a key is in both the text and the YAML map, one read
    // settles both.
    std::set<std::string> usedKeys;
    bool allowDuplicates = false;

    void registerKey(const std::string &key) { keyTexts[ParameterParser::digest(key)] = key; }

    // Returns null for an absent key. A key written with an empty value is still defined in
    // yaml-cpp, so it counts as present and get then tries to convert it.
    const YAML::Node *yamlEntry(const std::string &key) const {
        auto it = yamlRoot.find(key);
        if (it == yamlRoot.end() || !it->second.IsDefined()) return nullptr;
        return &it->second;
    }
};

ParameterParser::ParameterParser() : impl(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, because destroying the object needs its full type.
ParameterParser::~ParameterParser() = default;

// The salt goes in before the key, so the result is the hash of the two joined. Digests computed
// elsewhere match only if they use the same salt, order and spelling of the key.
ParameterParser::KeyDigest ParameterParser::digest(const std::string &key) {
    util::Sha256 sha;
    sha.update(TERVALO_KEY_SALT);
    sha.update(key);
    return sha.finish();
}

bool ParameterParser::digestMatches(const KeyDigest &d, const std::string &text) {
    return digest(text) == d;
}

const std::string *ParameterParser::findKey(const KeyDigest &d) const {
    auto it = impl->keyTexts.find(d);
    return it == impl->keyTexts.end() ? nullptr : &it->second;
}

void ParameterParser::setValue(const std::string &key, const std::string &value) {
    // Acts as a switch and is not stored, so check never reports it. It affects only the calls
    // after it: "-a=1 -allowDuplicateParameters -a=2" ends with a as 2, while putting the switch
    // last throws at the second a.
    if (key == "allowDuplicateParameters" && (value.empty() || value == "true")) {
        impl->allowDuplicates = true;
        return;
    }
    // The map is shared by parseCommandLine and parseJson, so a key given once in each on the same
    // parser is also a duplicate.
    if (!impl->allowDuplicates && impl->textValues.count(key)) {
        throw std::invalid_argument("Got parameter `-" + key + "` multiple times.");
    }
    impl->textValues[key] = value;
    impl->registerKey(key);
}

void ParameterParser::parseCommandLine(int argc, const char *const *argv) {
    // Starts at 1 because argv[0] is the program name.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::size_t dashes = 0;
        while (dashes < argument.size() && argument[dashes] == '-') ++dashes;
        // Any number of leading dashes is accepted, so -a and --a name the same key; an argument
        // with no dash, or made only of dashes, is refused.
        if (dashes == 0 || dashes == argument.size()) {
            throw std::runtime_error("invalid parameter " + argument);
        }
        const std::string namePart = argument.substr(dashes);
        // Splits at the first "=" only, so "-a=b=c" sets a to "b=c".
        const std::size_t equals = namePart.find('=');
        if (equals == std::string::npos) {
            setValue(namePart, "");
        } else {
            setValue(namePart.substr(0, equals), namePart.substr(equals + 1));
        }
    }
}

void ParameterParser::parseJson(std::istream &stream) {
    nlohmann::json root;
    try {
        // The stream operator reads one value and leaves the rest of the text alone.
        stream >> root;
    } catch (const nlohmann::json::exception &e) {
        throw std::invalid_argument(std::string("invalid JSON configuration: ") + e.what());
    }
    // A top-level null means no settings, not an error.
    if (root.is_null()) return;
    if (!root.is_object()) {
        throw std::invalid_argument("invalid JSON configuration: the top level must be an object");
    }
    for (const auto &[key, value] : root.items()) {
        // {"a": "5"} is accepted and {"a": 5} refused: values are kept as text, and get converts
        // them with the same converters as command-line arguments.
        if (!value.is_string()) {
            throw std::invalid_argument("invalid JSON configuration: the value of " + key +
                                        " must be a string");
        }
        setValue(key, value.get<std::string>());
    }
}

void ParameterParser::parseYaml(std::istream &stream) {
    // Every document of the text, read as one in order (a later value wins):
    // a document marker must not hide the settings after it.
    for (const YAML::Node &document : YAML::LoadAll(stream)) {
        // A scalar or empty document holds no keys; a sequence fails in
        // yaml-cpp when its entries are read as key/value pairs.
        if (document.IsNull() || document.IsScalar()) continue;
        for (auto it = document.begin(); it != document.end(); ++it) {
            const std::string key = it->first.as<std::string>();
            // Bypasses setValue, so a repeated YAML key replaces the earlier node and the
            // duplicate check does not apply.
            impl->yamlRoot[key] = it->second;
            impl->registerKey(key);
        }
    }
}

// Asking does not mark the key as used; a key that is only tested here is still reported by check.
bool ParameterParser::has(const std::string &key) const {
    if (impl->textValues.count(key)) return true;
    return impl->yamlEntry(key) != nullptr;
}

bool ParameterParser::has(const KeyDigest &d) const {
    const std::string *key = findKey(d);
    return key != nullptr && has(*key);
}

template <typename T> T ParameterParser::get(const std::string &key) {
    auto text = impl->textValues.find(key);
    if (text != impl->textValues.end()) {
        // Marked before the conversion, so a key counts as used even when its value turns out to
        // be invalid.
        impl->usedKeys.insert(key);
        const std::string &value = text->second;
        if constexpr (IsVector<T>::value) {
            using E = typename IsVector<T>::Element;
            try {
                return util::parseList<E>(value, ',', ListElement<E>::convert);
            } catch (const std::logic_error &) {
                throw std::invalid_argument(std::string("invalid ") + ListElement<E>::name +
                                            " value for std::vector<" + key + ">: " + value);
            }
        } else {
            try {
                return TextConverter<T>::convert(value);
            } catch (const std::logic_error &) {
                throw std::invalid_argument(std::string("invalid ") + TextConverter<T>::name +
                                            " value for " + key + ": " + value);
            }
        }
    }
    if (const YAML::Node *node = impl->yamlEntry(key)) {
        impl->usedKeys.insert(key);
        if constexpr (IsVector<T>::value) {
            try {
                // yaml-cpp converts only a sequence to a vector: "[1, 2]" works, while a plain "1,
                // 2" is a scalar and leads to the message about brackets.
                return node->as<T>();
            } catch (const YAML::Exception &) {
                // Forming the text can itself fail (maps, sequences): that
                // yaml-cpp exception propagates instead.
                throw std::invalid_argument("Failed to parse node `" + node->as<std::string>() +
                                            "` as vector. Are square brackets missing?");
            }
        } else {
            try {
                return node->as<T>();
            } catch (const YAML::Exception &) {
                // yaml-cpp's own text names neither the key nor the value.
                const std::string given = node->IsNull()     ? std::string("an empty value")
                                          : node->IsScalar() ? "`" + node->Scalar() + "`"
                                                             : std::string("a list or map");
                throw std::invalid_argument("Setting `" + key + "`: " + given + " is not a valid " +
                                            TextConverter<T>::name + " value.");
            }
        }
    }
    // There is no default value, so for an optional key ask has first.
    throw std::runtime_error("key " + key + " not found");
}

// Resolves the digest to its name and delegates, so precedence, conversion and the used mark are
// the same as for a lookup by name.
template <typename T> T ParameterParser::get(const KeyDigest &d) {
    const std::string *key = findKey(d);
    if (!key) {
        throw std::runtime_error("no configuration key has the digest " + hexText(d));
    }
    return get<T>(*key);
}

void ParameterParser::warnDeprecated(const std::string &name, const std::string &hint) {
    if (!has(name)) return;
    std::fprintf(stderr, "Tervalo WARN: the '%s' parameter is deprecated%s%s\n", name.c_str(),
                 hint.empty() ? "" : ": ", hint.c_str());
    // Counts as a read, so a deprecated key that is still present brings a warning and does not
    // make check throw.
    impl->usedKeys.insert(name);
}

// The result is a sorted set, so a key left unread in both maps is listed once.
std::set<std::string> ParameterParser::unusedKeys() const {
    std::set<std::string> unused;
    for (const auto &entry : impl->textValues) {
        if (!impl->usedKeys.count(entry.first)) unused.insert(entry.first);
    }
    for (const auto &entry : impl->yamlRoot) {
        if (!impl->usedKeys.count(entry.first)) unused.insert(entry.first);
    }
    return unused;
}

void ParameterParser::check() {
    const std::set<std::string> unused = unusedKeys();
    if (unused.empty()) return;
    std::string text = "invalid parameter(s):";
    for (const std::string &key : unused) text += " " + key;
    throw std::runtime_error(text);
}

// The get templates are defined in this source file, so other sources can link only against the
// types instantiated below. Each use covers both the name and the digest form.
#define TERVALO_INSTANTIATE_GET(T) \
    template T ParameterParser::get<T>(const std::string &); \
    template T ParameterParser::get<T>(const KeyDigest &);
TERVALO_INSTANTIATE_GET(int)
TERVALO_INSTANTIATE_GET(unsigned)
TERVALO_INSTANTIATE_GET(float)
TERVALO_INSTANTIATE_GET(double)
TERVALO_INSTANTIATE_GET(bool)
TERVALO_INSTANTIATE_GET(std::string)
TERVALO_INSTANTIATE_GET(std::vector<int>)
TERVALO_INSTANTIATE_GET(std::vector<double>)
TERVALO_INSTANTIATE_GET(std::vector<std::string>)
#undef TERVALO_INSTANTIATE_GET

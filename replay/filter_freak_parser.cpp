/*
 * Fills the FREAK features of frame entries from a recording's descriptor files. The constructor
 * settles, once, how files are named and how long their records are; read then depends on both for
 * every line. For each entry it works out a file name, loads the content and hands it to
 * appendRecords, which decodes the records and drops unusable points.
 */
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "replay/freak_filters.hpp"
#include "replay/freak_record.hpp"
#include "replay/input_line.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"
#include "util/recording_file.hpp"

namespace odometry {
namespace {

// Record layouts that info.json can name, with their record sizes.
enum Layout { FLOATS_AND_INTEGERS = 0, FLOATS_AND_BYTES = 1 };
const std::map<std::string, Layout> LAYOUTS{{"64Bfffffii", FLOATS_AND_INTEGERS},
                                            {"64BfffBB", FLOATS_AND_BYTES}};
// Both sizes cover the furthest field that appendRecords reads: a float at 76 to 79 of 96 bytes,
// or the byte at 77 of 78.
std::size_t recordSize(Layout layout) { return layout == FLOATS_AND_INTEGERS ? 96 : 78; }

class FilterFreakParser : public InputFilter {
public:
    FilterFreakParser(std::shared_ptr<InputFilter> source, const std::string &folder)
        : source(std::move(source)), folder(folder) {
        const std::string infoPath = folder + "/info.json";
        // Parsing runs with exceptions off, so malformed text gives a discarded value, which is no
        // object. The constructor then returns with the defaults: numbered files and 96-byte
        // records.
        const nlohmann::json info = nlohmann::json::parse(
            util::readRecordingFileIfPresent(folder, "info.json", MAX_FREAK_FILE_BYTES), nullptr,
            false);
        if (!info.is_object() || !info.contains("data")) return;
        for (const nlohmann::json &entry : info["data"]) {
            if (!entry.is_object() || !entry.contains("name") || entry["name"] != "freak1/")
                continue;
            // A matching entry without this key, or with a value that is not a string, throws from
            // the JSON library instead of falling back to the defaults.
            const std::string name = entry.at("binary layout").get<std::string>();
            const auto found = LAYOUTS.find(name);
            if (found == LAYOUTS.end()) {
                throw std::out_of_range("Unknown FREAK binary layout `" + name + "` in " +
                                        infoPath);
            }
            layout = found->second;
            namedFiles = true;
            // The first matching entry decides; later ones are not looked at.
            break;
        }
    }

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (!line.frames || !line.bitmaps) return true;
        std::vector<InputFrame> &frames = *line.frames;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            InputFrame &frame = frames[i];
            // Cleared before any skip, so an entry without a usable path ends up with no features
            // rather than stale ones. Entries without a bitmap are served too.
            frame.freakDescriptors.clear();
            std::string name;
            if (namedFiles) {
                if (frame.descriptorPath.empty()) continue;
                // The path comes from the recording's own data, so it has to lie within the folder
                // before it is read. The warning count runs over all cameras and lines.
                if (!util::isPathInsideFolder(folder, frame.descriptorPath)) {
                    if (util::isLogarithmicReport(++outsidePaths)) {
                        util::warn("Descriptor file `%s` is outside the recording folder; ignored.",
                                   frame.descriptorPath.c_str());
                    }
                    continue;
                }
                name = frame.descriptorPath;
            } else {
                name = numberedFreakFile("freak", i, counter);
            }
            appendRecords(util::readRecordingFileIfPresent(folder, name, MAX_FREAK_FILE_BYTES),
                          frame);
        }
        // Also advances when files are named by path, where the number is not used.
        ++counter;
        return true;
    }

private:
    void appendRecords(const std::string &content, InputFrame &frame) const {
        forEachFreakRecord(content, recordSize(layout), [&](const char *record) {
            FreakDescriptorFeature feature = freakRecordFeature(record);
            // The return leaves only the lambda, so one bad point is dropped and the following
            // records are still decoded.
            if (!std::isfinite(feature.x) || !std::isfinite(feature.y)) {
                util::warn("Non-finite point coordinates: [%f, %f].", feature.x, feature.y);
                return;
            }
            // The byte goes through uint8_t because char may be signed: 0xC8 has to become 200,
            // not -56.
            feature.scale = layout == FLOATS_AND_INTEGERS
                                ? freakRecordFloat(record, 76)
                                : static_cast<float>(static_cast<std::uint8_t>(record[77]));
            feature.extra = -1;
            frame.freakDescriptors.push_back(feature);
        });
    }

    std::shared_ptr<InputFilter> source;
    const std::string folder;
    std::size_t counter = 0;
    Layout layout = FLOATS_AND_INTEGERS;
    // info.json describes the files: each entry's descriptorPath names its file.
    bool namedFiles = false;
    std::uint64_t outsidePaths = 0;
};

} // namespace

std::unique_ptr<InputFilter> createFilterFreakParser(std::shared_ptr<InputFilter> source,
                                                     const std::string &folder) {
    return std::make_unique<FilterFreakParser>(std::move(source), folder);
}

} // namespace odometry

/*
 * Attaches FREAK features to frame entries by reading them from numbered cache files. Each read
 * pulls a line from the upstream filter first, then picks one file per camera from the camera
 * index and a shared line counter, and decodes it record by record into that camera's entry.
 */
#include <string>

#include "replay/freak_filters.hpp"
#include "replay/freak_record.hpp"
#include "replay/input_line.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"
#include "util/recording_file.hpp"

namespace odometry {
namespace {

constexpr std::size_t CACHE_RECORD_SIZE = 84;

// Stands in for a FREAK detector, which this system does not contain, by
// reading descriptors computed beforehand.
class FilterFreakDetector : public InputFilter {
public:
    FilterFreakDetector(std::shared_ptr<InputFilter> source, const std::string &folder)
        : source(std::move(source)), folder(folder) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (!line.frames || !line.bitmaps) return true;
        std::vector<InputFrame> &frames = *line.frames;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Only the key matters: a camera whose bitmap pointer is null still gets its
            // descriptors, while one without a key keeps the list it came with.
            if (!line.bitmaps->count(static_cast<int>(i))) continue;
            InputFrame &frame = frames[i];
            frame.freakDescriptors.clear();
            const std::string name = numberedFreakFile("freak-bin", i, counter);
            if (util::recordingFilePath(folder, name).empty())
                util::throwError("Built without FREAK detector support.");
            const std::string content = util::readRecordingFile(folder, name, MAX_FREAK_FILE_BYTES);
            forEachFreakRecord(content, CACHE_RECORD_SIZE, [&frame](const char *record) {
                FreakDescriptorFeature feature = freakRecordFeature(record);
                feature.scale = -1;
                // Bytes 80 to 83, the last four of the 84-byte record.
                feature.extra = freakRecordFloat(record, 80);
                frame.freakDescriptors.push_back(feature);
            });
        }
        // Advances once per line with frames and bitmaps, after the loop, so that all cameras of a
        // line share one file number.
        ++counter;
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    const std::string folder;
    std::size_t counter = 0;
};

} // namespace

std::unique_ptr<InputFilter> createFilterFreakDetector(std::shared_ptr<InputFilter> source,
                                                       const std::string &folder) {
    return std::make_unique<FilterFreakDetector>(std::move(source), folder);
}

} // namespace odometry

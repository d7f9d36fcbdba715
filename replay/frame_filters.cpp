// The filters that thin the camera and IMU data of a replay, check its frame
// numbers and even out the brightness of its images.

#include <cstdint>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "config/parameters.hpp"
#include "replay/input_filters.hpp"
#include "replay/input_line.hpp"
#include "tracker/frame/image_intensity.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// Drops the images of lines whose frame number is not a multiple of the stride. The line itself
// still passes, so its other data reaches later filters. With stride 3, frames 0, 3 and 6 stay,
// while 4 leaves remainder 1 and loses its images.
class FilterFrameSub : public InputFilter {
public:
    FilterFrameSub(std::shared_ptr<InputFilter> source, int stride)
        : source(std::move(source)), stride(stride) {
        // Rules out 0, for which the remainder in read is undefined, and 1, which would drop
        // nothing.
        TERVALO_CHECK(stride > 1);
    }

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (line.frames && line.frameNumber % stride != 0) {
            // Both go together, so later filters that need frames and bitmaps skip the line as a
            // whole.
            line.frames.reset();
            line.bitmaps.reset();
        }
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    const int stride;
};

// Thins accelerometer and gyroscope samples separately, each by its own count, so the result does
// not depend on how the two interleave. With factor 4, samples 0, 4 and 8 of each sensor stay.
class FilterImuSub : public InputFilter {
public:
    FilterImuSub(std::shared_ptr<InputFilter> source, int factor)
        : source(std::move(source)), factor(static_cast<std::uint64_t>(factor)) {
        // Tests the int argument, not the member, in which a negative value has already wrapped to
        // a huge unsigned number.
        TERVALO_CHECK(factor > 1);
    }

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (line.accelerometer) {
            if (accelerometerCount % factor != 0) line.accelerometer.reset();
            // Removed samples count too; otherwise the count would stick at 1 and nothing more
            // would pass.
            ++accelerometerCount;
        }
        if (line.gyroscope) {
            if (gyroscopeCount % factor != 0) line.gyroscope.reset();
            ++gyroscopeCount;
        }
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    const std::uint64_t factor;
    std::uint64_t accelerometerCount = 0;
    std::uint64_t gyroscopeCount = 0;
};

// Only warns about gaps and repeats in frame numbers; every line passes unchanged.
class FilterConsecutiveCheck : public InputFilter {
public:
    explicit FilterConsecutiveCheck(std::shared_ptr<InputFilter> source)
        : source(std::move(source)) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        const int number = line.frameNumber;
        // A negative number is left out of the check and does not disturb the last number seen.
        if (number < 0) return true;
        if (first) {
            first = false;
            if (number > 1) util::warn("First frame number is %d.\n", number);
        } else {
            const int expected = lastFrameNumber + 1;
            // The warning shows the expected number, not the previous one: 8 after 5 prints "6 ->
            // 8".
            if (number > expected) {
                util::warn("Frame metadata indices are not consecutive: %d -> %d\n", expected,
                           number);
            } else if (number < expected) {
                util::warn("missing / duplicate / out-of-order frame %d\n", number);
            }
        }
        // Follows the latest number even after a step back: in 5, 3, 4 only the 3 is reported.
        lastFrameNumber = number;
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    bool first = true;
    int lastFrameNumber = 0;
};

// Keeps images on every interval-th line that has frames and bitmaps, starting with the first. It
// counts lines rather than using frame numbers, so it thins whatever earlier filters let through.
class FilterKeyframeBitmaps : public InputFilter {
public:
    FilterKeyframeBitmaps(std::shared_ptr<InputFilter> source, int interval)
        : source(std::move(source)), interval(static_cast<std::uint64_t>(interval)) {
        TERVALO_CHECK(interval > 1);
    }

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (!line.frames || !line.bitmaps) return true;
        if (count % interval != 0) {
            // The entries keep their metadata and features, without images.
            for (auto &[camera, bitmap] : *line.bitmaps) bitmap = nullptr;
            // The map and its keys stay, so later filters still process the line and must handle
            // null bitmaps.
            for (InputFrame &frame : *line.frames) {
                frame.colorFormat = tervalo::ColorFormat::NONE;
                frame.missingBitmap = true;
            }
        }
        ++count;
        return true;
    }

private:
    std::shared_ptr<InputFilter> source;
    const std::uint64_t interval;
    std::uint64_t count = 0;
};

// Evens out brightness in one of two ways: across time for camera 0, or between the two cameras of
// a stereo pair. Images are changed in place, so later filters see the matched grey result.
class FilterMatchIntensities : public InputFilter {
public:
    // Stereo matching uses full strength; the configured value applies only to matching over time.
    FilterMatchIntensities(std::shared_ptr<InputFilter> source, bool stereo,
                           const Parameters &parameters)
        : source(std::move(source)), stereo(stereo),
          strength(stereo ? 1.0 : parameters.tracker.intensityMatching) {}

    bool read(InputLine &line) override {
        if (!source->read(line)) return false;
        if (!line.frames || !line.bitmaps) return true;
        if (stereo) {
            matchStereo(line);
        } else {
            matchTemporal(line);
        }
        return true;
    }

private:
    // Each image moves towards the previous matched one.
    void matchTemporal(InputLine &line) {
        cv::Mat *image = greyImage(line, 0);
        // Returns before the reference is touched, so a blank frame does not become the target for
        // the next one.
        if (!image || isFlat(*image)) return;
        // A deep copy, since plain assignment would share pixels with the image about to be
        // changed. The first usable image is thus matched against itself.
        if (reference.empty()) reference = image->clone();
        tracker::matchIntensity(reference, *image, strength);
        // Stores the matched image, not the raw one, so each result builds on the one before.
        image->copyTo(reference);
    }

    void matchStereo(InputLine &line) {
        if (line.bitmaps->size() != 2) return;
        cv::Mat *first = greyImage(line, 0);
        cv::Mat *second = greyImage(line, 1);
        // Camera 0 is the target and stays as it is apart from turning grey, so only the second
        // image needs a nonzero deviation. Both have been converted by now, even when matching is
        // skipped.
        if (!first || !second || isFlat(*second)) return;
        tracker::matchIntensity(*first, *second, strength);
    }

    // Matching scales by the image's own deviation: a flat image has none.
    static bool isFlat(const cv::Mat &image) {
        cv::Scalar mean;
        cv::Scalar deviation;
        cv::meanStdDev(image, mean, deviation);
        return deviation[0] == 0.0;
    }

    // The camera's image, turned grey in place (so later filters and the
    // session receive it grey); null when the line has no image of the
    // camera or the image has no grey form.
    static cv::Mat *greyImage(InputLine &line, int camera) {
        const auto found = line.bitmaps->find(camera);
        if (found == line.bitmaps->end() || !found->second || found->second->isEmpty())
            return nullptr;
        cv::Mat &image = found->second->asMat();
        const std::size_t index = static_cast<std::size_t>(camera);
        if (image.type() == CV_8UC3 || image.type() == CV_8UC4) {
            // The entry's format tells the channel order (video frames are RGB).
            const tervalo::ColorFormat format = index < line.frames->size()
                                                    ? (*line.frames)[index].colorFormat
                                                    : tervalo::ColorFormat::RGB;
            cv::Mat grey;
            util::convertToGray(image, grey, format);
            // Replaces the matrix held by the bitmap itself, which is how the grey image reaches
            // later filters.
            image = grey;
        } else if (image.type() != CV_8UC1) {
            return nullptr;
        }
        // Keeps the entry in step with its pixels; a later conversion would otherwise read one
        // channel as colour.
        if (index < line.frames->size())
            (*line.frames)[index].colorFormat = tervalo::ColorFormat::GRAY;
        return &image;
    }

    std::shared_ptr<InputFilter> source;
    const bool stereo;
    // Used only when matching over time; empty until the first image that is not flat.
    cv::Mat reference;
    const double strength;
};

} // namespace

std::unique_ptr<InputFilter> createFilterFrameSub(std::shared_ptr<InputFilter> source,
                                                  int stride) {
    return std::make_unique<FilterFrameSub>(std::move(source), stride);
}

std::unique_ptr<InputFilter> createFilterImuSub(std::shared_ptr<InputFilter> source, int factor) {
    return std::make_unique<FilterImuSub>(std::move(source), factor);
}

std::unique_ptr<InputFilter> createFilterConsecutiveCheck(std::shared_ptr<InputFilter> source) {
    return std::make_unique<FilterConsecutiveCheck>(std::move(source));
}

std::unique_ptr<InputFilter> createFilterKeyframeBitmaps(std::shared_ptr<InputFilter> source,
                                                         int interval) {
    return std::make_unique<FilterKeyframeBitmaps>(std::move(source), interval);
}

// Parameters are read only during construction, so they need not outlive the filter.
std::unique_ptr<InputFilter> createFilterMatchIntensities(std::shared_ptr<InputFilter> source,
                                                          bool stereo,
                                                          const Parameters &parameters) {
    return std::make_unique<FilterMatchIntensities>(std::move(source), stereo, parameters);
}

} // namespace odometry

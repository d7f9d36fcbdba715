/*
 * Makes images whose features come from the caller with ids, so tracking is a lookup and not an
 * image search. Each primary image keeps two maps, position to id and id to positions; following a
 * point means finding its id in the previous primary and then that id's position in the current
 * one. A stereo secondary shares its primary's maps, while a depth secondary projects the points
 * through the primary's depth. The images refer to data owned by the factory, which must therefore
 * outlive them. On a primary, tracking has to run before new features are asked for, since it
 * removes the ids that continue.
 */
#include "tracker/pre_tracked_image_factory.hpp"

#include <cstring>
#include <random>
#include <utility>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/image_with_depth_map.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {

// The 64-bit FNV-1a hash of the float's bytes. It works on the bit pattern, so values that differ
// only in the last bit are different keys.
std::uint64_t FloatHash::hashFloat(float value) {
    constexpr std::uint64_t OFFSET_BASIS = 0xcbf29ce484222325ull;
    constexpr std::uint64_t PRIME = 0x100000001b3ull;
    // -0 == +0 as keys, so they must hash alike.
    if (value == 0.0f) value = 0.0f;
    unsigned char bytes[sizeof(float)];
    // Copying the bytes is the defined way to get at a float's representation.
    std::memcpy(bytes, &value, sizeof(float));
    std::uint64_t hash = OFFSET_BASIS;
    for (unsigned char byte : bytes) {
        // The byte goes in before the multiplication, so that the multiplication also spreads the
        // last byte over the higher bits.
        hash ^= byte;
        hash *= PRIME;
    }
    return hash;
}

std::size_t FloatHash::operator()(const Feature::Point &point) const {
    const std::uint64_t hx = hashFloat(point.x);
    const std::uint64_t hy = hashFloat(point.y);
    // The mix is not symmetric in x and y, so (3, 5) and (5, 3) normally hash differently. A plain
    // hx ^ hy would hash them alike and give 0 for every point with x equal to y.
    return static_cast<std::size_t>(hx ^ (hy + 0x9e3779b9ull + (hx << 6) + (hx >> 2)));
}

Image::PreTrackedFactory::~PreTrackedFactory() = default;

namespace {

using PositionMap = absl::flat_hash_map<Feature::Point, int, FloatHash, FloatEqual>;
// Feature id -> (position in the first image, position in the second image).
using PointMap = absl::flat_hash_map<int, std::pair<Feature::Point, Feature::Point>>;

// The transforms and pools of the factory, and the blank image shown by
// images without a bitmap of their own.
struct PreTrackedSharedData : ImageWithDepthMap::SharedDataBase {
    PreTrackedSharedData(const odometry::Parameters &parameters,
                         const Image::Transforms &transforms, int width, int height)
        : SharedDataBase(parameters, transforms),
          blank(cv::Mat::zeros(height, width, CV_8UC1)),
          blankBitmap(util::Bitmap::createReference(blank)) {}

    // Must stay declared before blankBitmap, which is built from it: members are initialised in
    // the order of their declaration.
    cv::Mat blank;
    std::unique_ptr<util::Bitmap> blankBitmap;
};

// What primary and secondary images have in common: the size of the shared blank image, a depth
// frame set up for the given cameras, and a bitmap that may be missing. Code that needs real
// pixels has to ask hasBitmap first, because the bitmap and matrix getters fall back to the blank
// image.
class PreTrackedBase : public ImageWithDepthMap {
public:
    PreTrackedBase(PreTrackedSharedData &shared, int frameNumber,
                   const std::shared_ptr<const Camera> &colorCamera,
                   const std::shared_ptr<const Camera> &depthCamera, double depthScale,
                   bool aligned, std::shared_ptr<util::Bitmap> ownBitmap)
        : ImageWithDepthMap(shared.blank.cols, shared.blank.rows, 0, shared),
          frameNumber(frameNumber),
          shared(shared),
          ownBitmap(std::move(ownBitmap)) {
        // Without a depth camera the colour camera takes its place. This runs before the body of
        // the primary's constructor, which may hand a depth bitmap to depthFrame.
        resetDepthFrame(depthScale, aligned, colorCamera, depthCamera ? depthCamera : colorCamera);
    }

    bool hasBitmap() const override { return static_cast<bool>(ownBitmap); }
    bool isPreTracked() const override { return true; }
    bool needsStereoCheck() const override { return false; }
    // No pixels are compared: an image without a bitmap shows the same blank picture as the one
    // before it, yet its features can be new.
    bool differsFrom(const Image &) override { return true; }

    const util::Bitmap &getBitmap() const override {
        return ownBitmap ? *ownBitmap : *shared.blankBitmap;
    }
    // Unlike getBitmap this has no fallback: it returns null for an image without a bitmap of its
    // own.
    std::shared_ptr<util::Bitmap> getSharedBitmap() const override { return ownBitmap; }
    // Without an own bitmap this is the one blank matrix of the whole factory, so writing to it
    // would show up in the other images that use it.
    cv::Mat &getMat() override { return ownBitmap ? ownBitmap->asMat() : shared.blank; }
    const cv::Mat &getMat() const override {
        return ownBitmap ? ownBitmap->asMat() : shared.blank;
    }

    const int frameNumber;

protected:
    // Owned by the factory and used by each of its images for as long as they live.
    PreTrackedSharedData &shared;
    std::shared_ptr<util::Bitmap> ownBitmap;
};

// The image of the first camera and the holder of the caller's features. unmatchedIds starts with
// all ids of the image and shrinks as trackFeatures continues them; what is left is what
// findNewFeatures offers.
class PreTrackedPrimary final : public PreTrackedBase {
public:
    PreTrackedPrimary(PreTrackedSharedData &shared, int frameNumber,
                      const std::vector<Feature> &features,
                      const std::shared_ptr<const Camera> &colorCamera,
                      const std::shared_ptr<const Camera> &depthCamera, double depthScale,
                      bool aligned, std::shared_ptr<util::Bitmap> ownBitmap,
                      const util::Bitmap *depthBitmap)
        : PreTrackedBase(shared, frameNumber, colorCamera, depthCamera, depthScale, aligned,
                         std::move(ownBitmap)),
          positionMap(std::make_shared<PositionMap>()),
          pointMap(std::make_shared<PointMap>()),
          generator(static_cast<std::uint32_t>(shared.parameters.odometry.rngSeed)) {
        // Only the pairs with depth pass a bitmap here; createPrimary and createStereo pass null.
        if (depthBitmap) depthFrame->setDepthBitmap(shared.copyDepthImage(*depthBitmap));
        // Later features overwrite earlier ones with the same id or position.
        for (const Feature &feature : features) {
            // The two maps can differ in size. If ids 4 and 9 are both at (10, 20), pointMap keeps
            // both, but the position leads to 9 alone, so a track at (10, 20) goes on as 9 in the
            // next image.
            unmatchedIds.insert(feature.id);
            (*pointMap)[feature.id] = {feature.pixel, feature.stereoPixel};
            (*positionMap)[feature.pixel] = feature.id;
        }
    }

    // The first positions of the ids no earlier image continued, in a
    // seeded random order.
    void findNewFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &out,
                         odometry::FrameVisualization *) override {
        out.clear();
        // The set yields its ids in ascending order, so the order before the shuffle does not
        // depend on the order of the caller's list. at() finds each id because the constructor
        // enters it in both containers.
        for (int id : unmatchedIds) out.push_back(pointMap->at(id).first);
        // A Fisher-Yates shuffle from the end: with 3 points, the last is swapped with one of
        // indices 0 to 2, then the middle one with index 0 or 1. Each image seeds its own
        // generator alike, so the first call on two images with equally many unmatched ids
        // permutes them in the same way.
        for (std::size_t i = out.size(); i >= 2; --i) {
            const std::size_t j = generator() % i;
            std::swap(out[i - 1], out[j]);
        }
    }

    // A point continues when the previous primary had a feature exactly there
    // and this image has a feature with that id.
    void trackFeatures(const Image &other, const std::vector<Feature::Point> &points,
                       std::vector<Feature::Point> &out, std::vector<int> &statuses, bool,
                       int) override {
        // This object is the current image and the other one the earlier image. The cast gives
        // null for anything but a primary, which has no position map to search.
        const auto *previous = dynamic_cast<const PreTrackedPrimary *>(&other);
        TERVALO_CHECK(previous);
        // The output is cleared before the points are read, so the two must not be the same
        // vector.
        out.clear();
        statuses.clear();
        for (const Feature::Point &p : points) {
            // The position has to be passed exactly as an earlier call gave it out; a rounded or
            // refined coordinate finds no entry and the point is lost.
            const auto position = previous->positionMap->find(p);
            if (position != previous->positionMap->end()) {
                const auto point = pointMap->find(position->second);
                if (point != pointMap->end()) {
                    // If id 7 was at (10, 20) in the previous image and is at (12, 21) in this
                    // one, the point (10, 20) becomes (12, 21) here.
                    out.push_back(point->second.first);
                    statuses.push_back(Feature::STATUS_TRACKED);
                    // Takes the id off the list of new features; otherwise findNewFeatures would
                    // offer a feature that already has a track. Erasing an id twice does no harm.
                    unmatchedIds.erase(position->second);
                    continue;
                }
            }
            // A lost point keeps its old position, so that out and statuses stay index for index
            // in step with points.
            out.push_back(p);
            statuses.push_back(Feature::STATUS_LOST);
        }
    }

    // Shared read-only with the stereo secondary.
    std::shared_ptr<const PositionMap> positions() const { return positionMap; }
    std::shared_ptr<const PointMap> points() const { return pointMap; }

private:
    // Ids of this image that no tracked point has reached so far.
    absl::btree_set<int> unmatchedIds;
    // Shared ownership lets a stereo secondary go on using the maps after its primary is gone.
    std::shared_ptr<PositionMap> positionMap;
    std::shared_ptr<PointMap> pointMap;
    std::mt19937 generator;
};

// An image of the second camera. It is only a target for points of the first one: new features
// come from the primary alone, so asking for them here is an error in the calling code.
class PreTrackedSecondary : public PreTrackedBase {
public:
    using PreTrackedBase::PreTrackedBase;

    void findNewFeatures(const std::vector<Feature::Point> &, int, std::vector<Feature::Point> &,
                         odometry::FrameVisualization *) override {
        util::throwInternalError(__LINE__);
    }
};

// Second positions given by the caller.
class PreTrackedStereo final : public PreTrackedSecondary {
public:
    // There is no depth in this pair: the scale is 0 and the one camera serves as both colour and
    // depth camera.
    PreTrackedStereo(PreTrackedSharedData &shared, int frameNumber,
                     const std::shared_ptr<const Camera> &camera,
                     std::shared_ptr<util::Bitmap> ownBitmap,
                     std::shared_ptr<const PositionMap> positionMap,
                     std::shared_ptr<const PointMap> pointMap)
        : PreTrackedSecondary(shared, frameNumber, camera, camera, 0.0, true, std::move(ownBitmap)),
          positionMap(std::move(positionMap)),
          pointMap(std::move(pointMap)) {}

    // The image argument is ignored because the maps were taken from the primary of the same frame
    // at construction. The points must therefore be positions in that primary, not in an earlier
    // one.
    void trackFeatures(const Image &, const std::vector<Feature::Point> &points,
                       std::vector<Feature::Point> &out, std::vector<int> &statuses, bool,
                       int) override {
        TERVALO_CHECK(positionMap && pointMap);
        out.clear();
        statuses.clear();
        for (const Feature::Point &p : points) {
            const auto position = positionMap->find(p);
            // An unknown position is turned into pointMap->end(), so that one test below covers
            // both lookups. For id 7 with first position (10, 20) and second position (4, 20), the
            // point (10, 20) gives (4, 20).
            const auto point =
                position != positionMap->end() ? pointMap->find(position->second) : pointMap->end();
            if (point != pointMap->end()) {
                out.push_back(point->second.second);
                statuses.push_back(Feature::STATUS_TRACKED);
            } else {
                out.push_back(p);
                statuses.push_back(Feature::STATUS_LOST);
            }
        }
    }

private:
    std::shared_ptr<const PositionMap> positionMap;
    std::shared_ptr<const PointMap> pointMap;
};

// Second positions from the primary's depth.
class PreTrackedDepth final : public PreTrackedSecondary {
public:
    using PreTrackedSecondary::PreTrackedSecondary;

    // No ids are looked up here, so the points need not be positions of the caller's features; the
    // other image must be the one that holds the depth.
    void trackFeatures(const Image &primary, const std::vector<Feature::Point> &points,
                       std::vector<Feature::Point> &out, std::vector<int> &statuses, bool,
                       int) override {
        projectThroughDepth(primary, shared.secondFromFirst, points, out, statuses);
    }
};

// Builds the images of one sequence. Each create method calls begin first, since that makes the
// shared data the image constructors refer to. The inner factory is used only to prepare the
// caller's bitmaps.
class PreTrackedFactoryImplementation final : public Image::PreTrackedFactory {
public:
    explicit PreTrackedFactoryImplementation(const odometry::Parameters &parameters)
        : parameters(parameters), inner(Image::Factory::create(parameters)) {}

    std::unique_ptr<Image> createPrimary(int width, int height,
                                         const std::vector<Feature> &features,
                                         std::shared_ptr<const Camera> camera,
                                         const Image::Transforms &transforms) override {
        const int frameNumber = begin(width, height, transforms);
        // An image with features only: no bitmap, so it shows the blank one, and no depth camera
        // or depth bitmap.
        return std::make_unique<PreTrackedPrimary>(*shared, frameNumber, features, camera, nullptr,
                                                   0.0, true, nullptr, nullptr);
    }

    ImagePair createStereo(int width, int height, const std::vector<Feature> &features,
                           std::shared_ptr<const Camera> camera0,
                           std::shared_ptr<const Camera> camera1, const util::Bitmap *bitmap0,
                           const util::Bitmap *bitmap1, const Image::Transforms &transforms,
                           tervalo::ColorFormat colorFormat) override {
        const int frameNumber = begin(width, height, transforms);
        // Starts as no bitmap and the caller's camera. If there is a bitmap, preparing it replaces
        // both, so the camera has to be read from this pair from here on; camera0 has been moved
        // away.
        Image::Factory::PreparedBitmap first{nullptr, std::move(camera0)};
        if (bitmap0) {
            first = inner->prepareBitmap(*bitmap0, first.second, 0, transforms, colorFormat);
        }
        Image::Factory::PreparedBitmap second{nullptr, std::move(camera1)};
        if (bitmap1) {
            second = inner->prepareBitmap(*bitmap1, second.second, 1, transforms, colorFormat);
        }
        auto primary = std::make_unique<PreTrackedPrimary>(*shared, frameNumber, features,
                                                           first.second, nullptr, 0.0, true,
                                                           std::move(first.first), nullptr);
        // Built while primary is still valid: it takes the primary's maps, and the return
        // statement moves the primary away.
        auto secondary = std::make_unique<PreTrackedStereo>(
            *shared, frameNumber, second.second, std::move(second.first), primary->positions(),
            primary->points());
        return {std::move(primary), std::move(secondary)};
    }

    ImagePair createWithDepth(int width, int height, const std::vector<Feature> &features,
                              std::shared_ptr<const Camera> camera0,
                              std::shared_ptr<const Camera> camera1,
                              const util::Bitmap &depthBitmap, double depthScale, bool aligned,
                              const Image::Transforms &transforms) override {
        const int frameNumber = begin(width, height, transforms);
        return makeDepthPair(frameNumber, features, camera0, camera1, depthBitmap, depthScale,
                             aligned, nullptr, nullptr);
    }

    ImagePair createWithDepthAndBitmaps(int width, int height,
                                        const std::vector<Feature> &features,
                                        std::shared_ptr<const Camera> camera0,
                                        std::shared_ptr<const Camera> camera1,
                                        const util::Bitmap &depthBitmap,
                                        const util::Bitmap &bitmap0, const util::Bitmap *bitmap1,
                                        double depthScale, bool aligned,
                                        const Image::Transforms &transforms,
                                        tervalo::ColorFormat colorFormat) override {
        const int frameNumber = begin(width, height, transforms);
        // The features are in the caller's camera 0, so the primary keeps it
        // whatever camera its prepared bitmap has.
        std::shared_ptr<util::Bitmap> own0 =
            inner->prepareBitmap(bitmap0, camera0, 0, transforms, colorFormat).first;
        // Stays null without a second bitmap, and the secondary then shows the blank image.
        std::shared_ptr<util::Bitmap> own1;
        if (bitmap1) {
            own1 = inner->prepareBitmap(*bitmap1, camera0, 1, transforms, colorFormat).first;
        }
        return makeDepthPair(frameNumber, features, camera0, camera1, depthBitmap, depthScale,
                             aligned, std::move(own0), std::move(own1));
    }

private:
    // Makes the shared data on the first call; the frame number of this call.
    int begin(int width, int height, const Image::Transforms &transforms) {
        // The first call fixes the transforms and the size of the shared data, and with it the
        // size of each image; the values of later calls do not change them.
        if (!shared) {
            shared = std::make_unique<PreTrackedSharedData>(parameters, transforms, width, height);
        }
        // Numbers start at 0, and both images of a pair get the same one.
        return counter++;
    }

    ImagePair makeDepthPair(int frameNumber, const std::vector<Feature> &features,
                            const std::shared_ptr<const Camera> &camera0,
                            const std::shared_ptr<const Camera> &camera1,
                            const util::Bitmap &depthBitmap, double depthScale, bool aligned,
                            std::shared_ptr<util::Bitmap> own0,
                            std::shared_ptr<util::Bitmap> own1) {
        // Only the primary receives the depth bitmap. camera1 goes in as its depth camera, and
        // when it is null the base class uses camera0 instead.
        auto primary = std::make_unique<PreTrackedPrimary>(*shared, frameNumber, features, camera0,
                                                           camera1, depthScale, aligned,
                                                           std::move(own0), &depthBitmap);
        // The secondary sees through the second camera if there is one; the same camera then
        // serves for its colour and its depth.
        const std::shared_ptr<const Camera> &secondCamera = camera1 ? camera1 : camera0;
        auto secondary = std::make_unique<PreTrackedDepth>(*shared, frameNumber, secondCamera,
                                                           secondCamera, depthScale, aligned,
                                                           std::move(own1));
        return {std::move(primary), std::move(secondary)};
    }

    int counter = 0;
    // Kept by reference and read again when the first create call makes the shared data, so the
    // parameters must outlive the factory.
    const odometry::Parameters &parameters;
    // Null until the first create call, because the image size is not known before. It is not
    // replaced afterwards, which keeps the references held by earlier images valid.
    std::unique_ptr<PreTrackedSharedData> shared;
    std::unique_ptr<Image::Factory> inner;
};

} // namespace

std::unique_ptr<Image::PreTrackedFactory>
Image::PreTrackedFactory::create(const odometry::Parameters &parameters) {
    return std::make_unique<PreTrackedFactoryImplementation>(parameters);
}

} // namespace tracker

/*
 * Fills and resets the data of recycled frames. A frame starts a new use through clear,
 * initFromInput or copyFrom, and each of these drops the camera, record, pyramid and depth frame,
 * so nothing derived from the previous image survives. The pyramid is then built on demand from
 * the current bitmap.
 */
#include <algorithm>
#include <iterator>

#include "tervalo/input_frame_set.hpp"
#include "tracker/frame/frame_set_internal.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace tracker {

Frame::~Frame() = default;

void Frame::buildPyramid(ImagePyramid::Factory &factory) const {
    // An existing pyramid is not compared with the bitmap, so code that replaces the bitmap must
    // also reset the pyramid.
    if (pyramid) return;
    TERVALO_CHECK(bitmap);
    pyramid = factory.buildFromBitmap(*bitmap);
}

namespace internal {

void FrameImpl::clear() {
    valid = false;
    record = nullptr;
    camera.reset();
    bitmap.reset();
    colorFormat = tervalo::ColorFormat::NONE;
    depthFrame.reset();
    pyramid.reset();
    depth = false;
    depthScale = -1.0;
    disparityToPoint.setZero();
    // Clearing a vector keeps its capacity, so a recycled frame can often refill its features
    // without allocating.
    monoFeatures.clear();
    orbFeatures.clear();
    freakFeatures.clear();
    undistorted = false;
    sourceIndex = -1;
    tags.clear();
    givenWidth = -1;
    givenHeight = -1;
    extrinsics.setZero();
    rollingShutter = {0.0, false};
}

void FrameImpl::initFromInput(const tervalo::InputFrameSetEntry &entry) {
    valid = true;
    record = nullptr;
    camera.reset();
    pyramid.reset();
    if (entry.data) {
        // The caller keeps the pixels alive while the frame set is in use;
        // nothing here writes them.
        bitmap = util::Bitmap::createReference(entry.width, entry.height, entry.colorFormat,
                                               const_cast<unsigned char *>(entry.data),
                                               entry.stride);
    } else {
        bitmap.reset();
    }
    // Without pixels the stated format is dropped, but the stated width and height below are still
    // recorded.
    colorFormat = entry.data ? entry.colorFormat : tervalo::ColorFormat::NONE;
    givenWidth = entry.width;
    givenHeight = entry.height;
    depthFrame.reset();
    disparityToPoint.setZero();
    // A null feature pointer is accepted only with a count of 0, which makes the assign below an
    // empty range.
    TERVALO_CHECK(entry.features || entry.featureCount == 0);
    monoFeatures.assign(entry.features, entry.features + entry.featureCount);
    orbFeatures.clear();
    freakFeatures.clear();
    extrinsics.setZero();
    rollingShutter = {0.0, false};
    undistorted = false;
    sourceIndex = -1;
    depth = entry.hasDepth;
    depthScale = static_cast<double>(entry.depthScale);
    tags.clear();
    // Reset first, or the value of the previous use would remain when the entry gives none. Zero
    // and negative values count as not stated: 0.01 is stored, 0 leaves it empty. Gain works the
    // same way.
    exposureTime.reset();
    if (entry.exposureTimeSeconds > 0.0f) exposureTime = entry.exposureTimeSeconds;
    gain.reset();
    if (entry.gain > 0.0f) gain = entry.gain;
    if (!entry.extraData) return;
    if (entry.extraDataType != tervalo::EXTRA_DATA_FREAK_DESCRIPTORS) {
        util::warn("inputFrame.extraData is not nullptr and inputFrame.extraDataType is "
                   "unknown type (%d)! Ignoring it\n",
                   static_cast<int>(entry.extraDataType));
        return;
    }
    // The cast is valid only because the type tag was checked above; extraData itself is untyped.
    const auto &list = *static_cast<const tervalo::FreakDescriptorList *>(entry.extraData);
    TERVALO_CHECK(list.records || list.count == 0);
    freakFeatures.resize(list.count);
    for (std::size_t k = 0; k < list.count; ++k) {
        const tervalo::FreakDescriptorRecord &in = list.records[k];
        odometry::FreakDescriptorFeature &out = freakFeatures[k];
        std::copy(std::begin(in.descriptor), std::end(in.descriptor), out.descriptor.begin());
        out.x = in.x;
        out.y = in.y;
        out.attribute = in.attribute;
        out.scale = static_cast<float>(in.scale);
        out.extra = -1.0f;
    }
}

void FrameImpl::copyFrom(const Frame &other) {
    // The cast gives access to the source's private fields and yields null for another Frame
    // implementation, which the check below catches.
    const auto *source = dynamic_cast<const FrameImpl *>(&other);
    TERVALO_CHECK(source);
    valid = true;
    record = nullptr;
    camera.reset();
    pyramid.reset();
    depthFrame.reset();
    bitmap = source->bitmap;
    colorFormat = source->colorFormat;
    // The matrix is not carried over, so DepthFrameFactory treats a copied first frame as
    // unrectified until a producer sets it again.
    disparityToPoint.setZero();
    // Copying a frame onto itself keeps its features and tags, yet still drops the links reset
    // above.
    if (source != this) {
        monoFeatures = source->monoFeatures;
        orbFeatures = source->orbFeatures;
        freakFeatures = source->freakFeatures;
        tags = source->tags;
    }
    givenWidth = source->givenWidth;
    givenHeight = source->givenHeight;
    extrinsics = source->extrinsics;
    rollingShutter = source->rollingShutter;
    undistorted = source->undistorted;
    sourceIndex = source->sourceIndex;
    depth = source->depth;
    depthScale = source->depthScale;
    // Unset values are copied as well, so an exposure time or gain left from an earlier use does
    // not remain.
    exposureTime = source->getExposureTime();
    gain = source->getGain();
}

} // namespace internal
} // namespace tracker

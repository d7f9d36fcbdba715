// Map saving by path and the CSV, PCD and PLY point-cloud writers.

#include "slam/map_files/map_text.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <locale>
#include <ostream>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "slam/map/map.hpp"
#include "slam/map_files/map_binary.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

// Puts the stream into the state of a fresh one (classic locale, general
// notation, six significant digits) and restores the caller's on exit.
class FreshFormat {
public:
    explicit FreshFormat(std::ostream &out)
        : out(out), flags(out.flags()), precision(out.precision()),
          locale(out.imbue(std::locale::classic())) {
        out.flags(std::ios::skipws | std::ios::dec);
        out.precision(6);
    }
    ~FreshFormat() {
        out.flags(flags);
        out.precision(precision);
        out.imbue(locale);
    }
    FreshFormat(const FreshFormat &) = delete;
    FreshFormat &operator=(const FreshFormat &) = delete;

private:
    std::ostream &out;
    std::ios::fmtflags flags;
    std::streamsize precision;
    std::locale locale;
};

bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ".sparse." followed by exactly three characters.
bool isSparsePath(const std::string &path) {
    const std::string marker = ".sparse.";
    return path.size() >= marker.size() + 3 &&
           path.compare(path.size() - marker.size() - 3, marker.size(), marker) == 0;
}

const util::PointCloud *pointsOf(const KeyFrame &keyFrame) {
    const util::PointCloud *cloud = keyFrame.frameData.get();
    return cloud && !cloud->points.empty() ? cloud : nullptr;
}

// A column counts for a cloud only when it has one entry per point; a key
// frame without a column that the header announces writes zeros there.
bool hasColors(const util::PointCloud &cloud) {
    return !cloud.colors.empty() && cloud.colors.size() == cloud.points.size();
}

bool hasNormals(const util::PointCloud &cloud) {
    return !cloud.normals.empty() && cloud.normals.size() == cloud.points.size();
}

// The columns and size of a dense cloud over all key frames.
struct DenseLayout {
    std::size_t points = 0;
    bool colors = false;
    bool normals = false;
};

DenseLayout denseLayout(const Map &map) {
    DenseLayout layout;
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        const util::PointCloud *cloud = pointsOf(keyFrame);
        if (!cloud) continue;
        layout.points += cloud->points.size();
        layout.colors = layout.colors || hasColors(*cloud);
        layout.normals = layout.normals || hasNormals(*cloud);
    }
    return layout;
}

bool isDense(const Map &map, bool sparse) {
    if (sparse) return false;
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        if (pointsOf(keyFrame)) return true;
    }
    return false;
}

// v + 2w (q x v) + 2 q x (q x v), with the quaternion as stored.
template <typename Scalar>
Eigen::Matrix<Scalar, 3, 1> rotate(const Eigen::Quaternion<Scalar> &q,
                                   const Eigen::Matrix<Scalar, 3, 1> &v) {
    const Eigen::Matrix<Scalar, 3, 1> u = q.vec();
    const Eigen::Matrix<Scalar, 3, 1> uv = u.cross(v);
    return v + Scalar(2) * q.w() * uv + Scalar(2) * u.cross(uv);
}

// One point of a key frame's cloud in map coordinates.
struct DensePoint {
    Eigen::Vector3d position;
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    std::array<std::uint8_t, 3> rgb{};
};

// Calls write(point) for every point of every key frame with points, and
// stops with false when the stream has failed after a key frame.
template <typename Write>
bool forEachDensePoint(const Map &map, std::ostream &out, Write &&write) {
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        const util::PointCloud *cloud = pointsOf(keyFrame);
        if (!cloud) continue;
        const Eigen::Quaterniond &rotation = keyFrame.pose.rotation();
        const Eigen::Quaternionf rotationFloat = rotation.cast<float>();
        const bool colors = hasColors(*cloud);
        const bool normals = hasNormals(*cloud);
        DensePoint point;
        for (std::size_t i = 0; i < cloud->points.size(); ++i) {
            point.position = rotate<double>(rotation, cloud->points[i].cast<double>()) +
                             keyFrame.pose.translation();
            if (normals) point.normal = rotate<float>(rotationFloat, cloud->normals[i]);
            if (colors) point.rgb = cloud->colors.getRgb(i);
            write(point);
        }
        if (out.fail()) return false;
    }
    return true;
}

// The sparse cloud's lines: every map point's position as stored.
bool writeMapPointLines(const Map &map, std::ostream &out, char separator) {
    for (const auto &[id, point] : map.mapPoints()) {
        const Eigen::Vector3d &p = point.position;
        out << p.x() << separator << p.y() << separator << p.z() << '\n';
    }
    return !out.fail();
}

// The layout of what the PCD and PLY writers write: dense over all key
// frames, or the map points without extra columns.
DenseLayout cloudLayout(const Map &map, bool dense) {
    return dense ? denseLayout(map) : DenseLayout{map.mapPointCount()};
}

// The PCD colour: the float whose bits are 0x00RRGGBB.
float packedColor(const std::array<std::uint8_t, 3> &rgb) {
    const std::uint32_t bits = 65536u * rgb[0] + 256u * rgb[1] + rgb[2];
    return std::bit_cast<float>(bits);
}

void writeFixedXyz(std::ostream &out, const Eigen::Vector3d &position, const char *separator) {
    out << std::fixed << std::setprecision(4);
    out << position.x() << separator << position.y() << separator << position.z();
}

} // namespace

bool writeMapCsv(const Map &map, bool sparse, std::ostream &out) {
    const FreshFormat format(out);
    if (!isDense(map, sparse)) {
        out << "x,y,z\n";
        return writeMapPointLines(map, out, ',');
    }
    // The first key frame with points decides the columns.
    bool colors = false;
    bool normals = false;
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        if (const util::PointCloud *cloud = pointsOf(keyFrame)) {
            colors = hasColors(*cloud);
            normals = hasNormals(*cloud);
            break;
        }
    }
    out << "x,y,z" << (colors ? ",r,g,b" : "") << (normals ? ",nx,ny,nz" : "") << '\n';
    return forEachDensePoint(map, out, [&](const DensePoint &point) {
        out << point.position.x() << ',' << point.position.y() << ',' << point.position.z();
        if (colors) {
            out << ',' << unsigned(point.rgb[0]) << ',' << unsigned(point.rgb[1]) << ','
                << unsigned(point.rgb[2]);
        }
        if (normals) {
            out << ',' << point.normal.x() << ',' << point.normal.y() << ',' << point.normal.z();
        }
        out << '\n';
    });
}

bool writeMapPcd(const Map &map, bool sparse, std::ostream &out) {
    const FreshFormat format(out);
    const bool dense = isDense(map, sparse);
    const DenseLayout layout = cloudLayout(map, dense);
    out << "# .PCD v.7 - Point Cloud Data file format\n"
        << "VERSION .7\n";
    if (layout.colors) {
        out << "FIELDS x y z rgb\n"
            << "SIZE 4 4 4 4\n"
            << "TYPE F F F F\n"
            << "COUNT 1 1 1 1\n";
    } else {
        out << "FIELDS x y z\n"
            << "SIZE 4 4 4\n"
            << "TYPE F F F\n"
            << "COUNT 1 1 1\n";
    }
    out << "WIDTH " << layout.points << '\n'
        << "HEIGHT 1\n"
        << "VIEWPOINT 0 0 0 1 0 0 0\n"
        << "POINTS " << layout.points << '\n'
        << "DATA ascii\n";
    if (!dense) {
        return writeMapPointLines(map, out, ' ');
    }
    return forEachDensePoint(map, out, [&](const DensePoint &point) {
        writeFixedXyz(out, point.position, " ");
        if (layout.colors) {
            out << ' ' << std::scientific << std::setprecision(18) << packedColor(point.rgb);
        }
        out << '\n';
    });
}

bool writeMapPly(const Map &map, bool sparse, std::ostream &out) {
    const FreshFormat format(out);
    const bool dense = isDense(map, sparse);
    const DenseLayout layout = cloudLayout(map, dense);
    out << "ply\n"
        << "format ascii 1.0\n"
        << "element vertex " << layout.points << '\n'
        << "property float x\n"
        << "property float y\n"
        << "property float z\n";
    if (layout.colors) {
        out << "property uint8 red\n"
            << "property uint8 green\n"
            << "property uint8 blue\n";
    }
    if (layout.normals) {
        out << "property float nx\n"
            << "property float ny\n"
            << "property float nz\n";
    }
    out << "end_header\n";
    if (!dense) {
        return writeMapPointLines(map, out, ' ');
    }
    return forEachDensePoint(map, out, [&](const DensePoint &point) {
        writeFixedXyz(out, point.position, " ");
        out << ' ';
        if (layout.colors) {
            out << unsigned(point.rgb[0]) << ' ' << unsigned(point.rgb[1]) << ' '
                << unsigned(point.rgb[2]) << ' ';
        }
        if (layout.normals) {
            out << point.normal.x() << ' ' << point.normal.y() << ' ' << point.normal.z() << ' ';
        }
        out << '\n';
    });
}

void writeMapText(const Map &map, const std::string &path, int format, bool sparse) {
    if (format != MAP_TEXT_PCD && format != MAP_TEXT_CSV && format != MAP_TEXT_PLY) {
        util::throwError("Unkown text format!");
    }
    std::ofstream out(path);
    if (!out) util::throwError("failed to open %s for writing", path.c_str());
    bool written = false;
    switch (format) {
    case MAP_TEXT_PCD:
        written = writeMapPcd(map, sparse, out);
        break;
    case MAP_TEXT_CSV:
        written = writeMapCsv(map, sparse, out);
        break;
    default:
        written = writeMapPly(map, sparse, out);
        break;
    }
    // Buffered bytes that cannot be written show only when flushed.
    out.flush();
    if (!written || !out) util::throwError("failed to write map");
}

void saveMap(const Map &map, const std::string &path) {
    TERVALO_CHECK(!path.empty());
    const bool sparse = isSparsePath(path);
    if (endsWith(path, ".csv")) return writeMapText(map, path, MAP_TEXT_CSV, sparse);
    if (endsWith(path, ".ply")) return writeMapText(map, path, MAP_TEXT_PLY, sparse);
    if (endsWith(path, ".pcd")) return writeMapText(map, path, MAP_TEXT_PCD, sparse);

    bool withPointClouds = true;
    std::string binaryPath = path;
    if (endsWith(path, "._")) {
        const std::string stripped = path.substr(0, path.size() - 2);
        writeMapText(map, stripped + ".pcd", MAP_TEXT_PCD, sparse);
        binaryPath = stripped + ".bin";
        withPointClouds = false;
    }
    std::ofstream out(binaryPath, std::ios::binary);
    // The "._" case reports an unopenable file as a failed write.
    if (!out && withPointClouds) {
        util::throwError("failed to open %s for writing", binaryPath.c_str());
    }
    const bool written = writeMapBinary(map, out, withPointClouds);
    out.flush();
    if (!written || !out) util::throwError("failed to write map");
}

} // namespace slam

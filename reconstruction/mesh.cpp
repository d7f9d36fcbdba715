/*
 * Resolves single faces of a mesh into plain values and exports whole meshes as OBJ. saveObj
 * derives the sibling file names, validates what it will write, creates the directory, builds the
 * OBJ and MTL text in memory and only then replaces files. That order matters because writeFace
 * and the material split index their arrays unchecked and rely on checkExportable having run.
 * getTriangle does its own bounds checks on each access and so does not depend on that pass.
 */
#include "reconstruction/mesh.hpp"

#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "reconstruction/png_writer.hpp"
#include "util/error.hpp"
#include "util/file_system.hpp"

namespace reconstruction {
namespace {

// Written after both newmtl and usemtl; the two must match for the faces to find their material.
constexpr const char *TEXTURE_MATERIAL = "texture 1";

// The result refers into items and is valid only as long as that vector is neither changed nor
// destroyed.
template <typename T> const T &checkedAt(const std::vector<T> &items, std::size_t index) {
    if (index >= items.size()) throw std::out_of_range("mesh index out of range");
    return items[index];
}

std::array<float, 3> cross(const std::array<float, 3> &a, const std::array<float, 3> &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

std::array<float, 3> difference(const std::array<float, 3> &a, const std::array<float, 3> &b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

struct ExportPaths {
    std::string directory;
    std::string mtlName;
    std::string pngName;
};

// "out/scene.v2.obj" gives directory "out/", "scene.v2.mtl" and "scene.v2.png". The dot is
// searched in the file name alone, so one in a directory name does not cut the path. The directory
// keeps its slash and can be joined by plain concatenation.
ExportPaths exportPaths(const std::string &objPath) {
    ExportPaths paths;
    const std::size_t slash = objPath.find_last_of('/');
    std::string fileName = objPath;
    if (slash != std::string::npos) {
        paths.directory = objPath.substr(0, slash + 1);
        fileName = objPath.substr(slash + 1);
    }
    const std::size_t dot = fileName.find_last_of('.');
    const std::string stem = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    paths.mtlName = stem + ".mtl";
    paths.pngName = stem + ".png";
    return paths;
}

// One face line: "f" and per corner v, v/t, v//n or v/t/n (1-based).
void writeFace(std::ostream &out, const Mesh &mesh, std::size_t face) {
    const Mesh::Triple &v = mesh.faceVertices[face];
    out << 'f';
    for (int k = 0; k < 3; ++k) {
        // Widened before adding 1, so the largest 32-bit index does not wrap to 0.
        out << ' ' << std::uint64_t{v[k]} + 1;
        if (!mesh.faceTexCoords.empty()) {
            out << '/' << std::uint64_t{mesh.faceTexCoords[face][k]} + 1;
        } else if (!mesh.faceNormals.empty()) {
            // Holds the empty texture slot open: vertex 4 with normal 7 becomes "5//8".
            out << '/';
        }
        if (!mesh.faceNormals.empty()) out << '/' << std::uint64_t{mesh.faceNormals[face][k]} + 1;
    }
    out << '\n';
}

// Everything the OBJ writes must point inside its arrays; checked before any file is touched.
void checkExportable(const Mesh &mesh, bool textured) {
    const std::size_t faces = mesh.faceVertices.size();
    // An empty array means the attribute is absent and passes. Colours and weights are not
    // checked, since the OBJ does not carry them.
    auto checkTriples = [faces](const std::vector<Mesh::Triple> &triples, std::size_t count) {
        if (triples.empty()) return;
        if (triples.size() != faces) throw std::out_of_range("mesh per-face array of wrong length");
        for (const Mesh::Triple &t : triples) {
            for (std::uint32_t index : t) {
                if (index >= count) throw std::out_of_range("mesh index out of range");
            }
        }
    };
    checkTriples(mesh.faceVertices, mesh.vertices.size());
    checkTriples(mesh.faceTexCoords, mesh.texCoords.size());
    checkTriples(mesh.faceNormals, mesh.normals.size());
    if (textured && mesh.faceTextured.size() != faces) {
        throw std::out_of_range("textured mesh without a material bit for every face");
    }
}

} // namespace

void Mesh::clear() {
    vertices.clear();
    normals.clear();
    texCoords.clear();
    colors.clear();
    faceVertices.clear();
    faceNormals.clear();
    faceColors.clear();
    faceTexCoords.clear();
    faceWeights.clear();
    faceTextured.clear();
    // Drops this mesh's reference to the pixels; another cv::Mat sharing them keeps them alive.
    texture = cv::Mat();
}

MeshTriangle Mesh::getTriangle(std::size_t face, bool faceNormal) const {
    MeshTriangle triangle;
    const Triple &v = checkedAt(faceVertices, face);
    for (int k = 0; k < 3; ++k) {
        triangle.positions[k] = checkedAt(vertices, v[k]);
        // Looked up even when the face normal replaces it below, so a bad normal index throws in
        // either mode.
        if (!faceNormals.empty()) triangle.normals[k] = checkedAt(normals, checkedAt(faceNormals, face)[k]);
        if (!faceColors.empty()) {
            const std::uint32_t c = checkedAt(faceColors, face)[k];
            if (c >= colors.size()) throw std::out_of_range("mesh colour index out of range");
            triangle.colors[k] = colors.getFloat(c);
        }
        if (!faceTexCoords.empty()) {
            triangle.texCoords[k] = checkedAt(texCoords, checkedAt(faceTexCoords, face)[k]);
        }
    }
    if (!faceNormals.empty() && faceNormal) {
        // The direction follows the winding by the right-hand rule: (0,0,0), (1,0,0), (0,1,0)
        // gives (0,0,1).
        std::array<float, 3> n = cross(difference(triangle.positions[1], triangle.positions[0]),
                                       difference(triangle.positions[2], triangle.positions[0]));
        const float squared = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        // Corners on one line give a zero cross product; skipping the division keeps NaN out of
        // the normals.
        if (squared > 0.0f) {
            const float length = std::sqrt(squared);
            for (float &c : n) c /= length;
        }
        triangle.normals = {n, n, n};
    }
    if (!faceWeights.empty()) triangle.weight = checkedAt(faceWeights, face);
    if (!faceTextured.empty()) {
        // std::vector<bool> packs its bits and has no bool elements to refer to, so checkedAt,
        // which returns a reference, does not fit here.
        if (face >= faceTextured.size()) throw std::out_of_range("mesh face out of range");
        triangle.textured = faceTextured[face] ? 1 : 0;
    }
    return triangle;
}

void Mesh::saveObj(const std::string &path) const {
    const ExportPaths paths = exportPaths(path);
    const bool textured = !texture.empty();
    // Runs before the directory is created, so a mesh that breaks its invariants leaves the disk
    // untouched.
    checkExportable(*this, textured);

    // An empty directory part is the working directory, which exists.
    if (!paths.directory.empty() && !util::isDirectory(paths.directory) &&
        !util::createDirectories(paths.directory)) {
        util::throwError("Could not create directory: %s", paths.directory.c_str());
    }

    std::ostringstream obj;
    // The classic locale fixes the decimal point and leaves out digit grouping; under another
    // global locale 0.5 could come out as "0,5", which OBJ readers do not parse.
    obj.imbue(std::locale::classic());
    std::ostringstream mtl;
    mtl.imbue(std::locale::classic());
    if (textured) {
        // The bare file name is enough because the files lie side by side, and it stays right when
        // the directory is moved.
        obj << "mtllib " << paths.mtlName << '\n';
        mtl << "newmtl " << TEXTURE_MATERIAL << '\n'
            << "Ka 1.000 1.000 1.000\n"
            << "Kd 1.000000 1.000000 1.000000\n"
            << "Tr 1.000000\n"
            << "illum 1\n"
            << "Ns 0.000000\n"
            << "map_Kd " << paths.pngName << '\n';
        // Without a texture the stream keeps its default of six significant digits, so 1234.567 is
        // written as 1234.57.
        obj.precision(8);
    }
    for (const std::array<float, 3> &p : vertices) obj << "v " << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
    for (const std::array<float, 2> &t : texCoords) obj << "vt " << t[0] << ' ' << t[1] << '\n';
    for (const std::array<float, 3> &n : normals) obj << "vn " << n[0] << ' ' << n[1] << ' ' << n[2] << '\n';
    if (!textured) {
        for (std::size_t f = 0; f < faceVertices.size(); ++f) writeFace(obj, *this, f);
    } else {
        // A usemtl line applies to all faces after it, so the untextured ones have to come first.
        // Faces in the file may therefore stand in another order than in faceVertices.
        for (std::size_t f = 0; f < faceVertices.size(); ++f) {
            if (!faceTextured[f]) writeFace(obj, *this, f);
        }
        obj << "usemtl " << TEXTURE_MATERIAL << '\n';
        for (std::size_t f = 0; f < faceVertices.size(); ++f) {
            if (faceTextured[f]) writeFace(obj, *this, f);
        }
    }

    // The OBJ goes last, so it never names an MTL or PNG that is not in place.
    if (textured) {
        // writePng throws on failure, which leaves the existing MTL and OBJ as they were.
        writePng(texture, paths.directory + paths.pngName);
        const std::string mtlPath = paths.directory + paths.mtlName;
        if (!util::replaceFileContent(mtlPath, mtl.str())) {
            util::throwError("Could not write file: %s", mtlPath.c_str());
        }
    }
    if (!util::replaceFileContent(path, obj.str())) util::throwError("Could not write file: %s", path.c_str());
}

} // namespace reconstruction

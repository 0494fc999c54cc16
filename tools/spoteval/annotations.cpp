#include "annotations.h"

#include "getopt_support.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace spoteval {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

[[noreturn]] void refuse(const std::string& where, const std::string& why) {
    throw EvaluationError(where + ": " + why);
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The finite number that text holds, blanks around it aside.
std::optional<double> numberIn(const std::string& text) {
    return drovan_tools::numberIn(trimmed(text).c_str());
}

// A flag written as 0 or 1 (an empty field is 0).
std::optional<bool> flagIn(const std::string& text) {
    const std::string t = trimmed(text);
    if (t.empty() || t == "0") {
        return false;
    }
    if (t == "1") {
        return true;
    }
    return std::nullopt;
}

void requireOrdered(const Box& box, const std::string& where) {
    if (box.x2 < box.x1 || box.y2 < box.y1) {
        refuse(where, "the box's second corner lies before its first (x2 < x1 or y2 < y1)");
    }
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// ---- VOC: one XML file per image --------------------------------------

double vocCorner(const pugi::xml_node& box, const char* name, const std::string& where) {
    const pugi::xml_node corner = box.child(name);
    if (!corner) {
        refuse(where, std::string("<bndbox> has no <") + name + ">");
    }
    const std::optional<double> value = numberIn(corner.child_value());
    if (!value) {
        refuse(where, std::string("<bndbox><") + name + "> is not a number: '" + corner.child_value() + "'");
    }
    return *value;
}

void readVocObject(const pugi::xml_node& object, const std::string& where,
                   std::map<std::string, std::vector<TruthBox>>* classes) {
    const std::string name = trimmed(object.child_value("name"));
    if (name.empty()) {
        refuse(where, "<object> has no <name>");
    }
    const pugi::xml_node box = object.child("bndbox");
    if (!box) {
        refuse(where, "<object> has no <bndbox>");
    }
    TruthBox truth;
    truth.box = {vocCorner(box, "xmin", where), vocCorner(box, "ymin", where), vocCorner(box, "xmax", where),
                 vocCorner(box, "ymax", where)};
    requireOrdered(truth.box, where);
    const std::optional<bool> difficult = flagIn(object.child_value("difficult"));
    if (!difficult) {
        refuse(where, std::string("<difficult> is neither 0 nor 1: '") + object.child_value("difficult") + "'");
    }
    truth.difficult = *difficult;
    (*classes)[name].push_back(truth);
}

std::map<std::string, std::vector<TruthBox>> readVocFile(const fs::path& file) {
    const std::string path = file.string();
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_file(file.c_str());
    if (!parsed) {
        refuse(path, std::string("not well-formed XML (") + parsed.description() + " at byte " +
                         std::to_string(parsed.offset) + ")");
    }
    const pugi::xml_node annotation = document.child("annotation");
    if (!annotation) {
        refuse(path, "no <annotation> element");
    }
    std::map<std::string, std::vector<TruthBox>> classes;
    int number = 0;
    for (const pugi::xml_node& object : annotation.children("object")) {
        ++number;
        readVocObject(object, path + ": <object> " + std::to_string(number), &classes);
    }
    return classes;
}

// The XML files of a VOC annotation folder (or of its Annotations folder, as
// the development kit lays a year out), hidden ones skipped, by name.
std::vector<fs::path> vocFiles(const std::string& folder) {
    fs::path root(folder);
    std::error_code error;
    if (fs::is_directory(root / "Annotations", error)) {
        root /= "Annotations";
    }
    std::vector<fs::path> files;
    fs::directory_iterator entries(root, error);
    if (error) {
        refuse(folder, "cannot list the folder: " + error.message());
    }
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name[0] != '.' && lowerCase(entry.path().extension().string()) == ".xml" &&
            entry.is_regular_file(error)) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

Annotations readVoc(const std::string& folder) {
    Annotations a;
    a.format = AnnotationFormat::Voc;
    for (const fs::path& file : vocFiles(folder)) {
        a.images[file.stem().string()] = readVocFile(file);
    }
    return a;
}

// ---- COCO: one instances JSON file -------------------------------------

const Json& member(const Json& object, const char* key, const std::string& where) {
    if (!object.is_object() || !object.contains(key)) {
        refuse(where, std::string("no \"") + key + "\"");
    }
    return object[key];
}

long long cocoId(const Json& object, const char* key, const std::string& where) {
    const Json& id = member(object, key, where);
    if (!id.is_number_integer()) {
        refuse(where, std::string("\"") + key + "\" is not an integer");
    }
    return id.get<long long>();
}

std::string cocoText(const Json& object, const char* key, const std::string& where) {
    const Json& text = member(object, key, where);
    if (!text.is_string()) {
        refuse(where, std::string("\"") + key + "\" is not text");
    }
    return text.get<std::string>();
}

const Json& cocoList(const Json& document, const char* key, const std::string& path) {
    const Json& list = member(document, key, path);
    if (!list.is_array()) {
        refuse(path, std::string("\"") + key + "\" is not a list");
    }
    return list;
}

TruthBox cocoBox(const Json& annotation, const std::string& where) {
    const Json& bbox = member(annotation, "bbox", where);
    if (!bbox.is_array() || bbox.size() != 4 ||
        !std::all_of(bbox.begin(), bbox.end(),
                     [](const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); })) {
        refuse(where, "\"bbox\" is not [x, y, width, height] of finite numbers");
    }
    if (bbox[2].get<double>() < 0 || bbox[3].get<double>() < 0) {
        refuse(where, "\"bbox\" has a negative width or height");
    }
    TruthBox truth;
    truth.box = boxFromCoco(bbox[0].get<double>(), bbox[1].get<double>(), bbox[2].get<double>(),
                            bbox[3].get<double>());
    const auto crowd = annotation.find("iscrowd");
    truth.crowd = crowd != annotation.end() && crowd->is_number() && crowd->get<double>() != 0;
    return truth;
}

std::string baseName(const std::string& path) {
    return fs::path(path).filename().string();
}

Annotations readCoco(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        refuse(path, "cannot be opened");
    }
    Json document;
    try {
        document = Json::parse(in);
    } catch (const Json::exception& e) {
        refuse(path, std::string("not JSON: ") + e.what());
    }
    Annotations a;
    a.format = AnnotationFormat::Coco;
    std::map<long long, std::string> imageNames;
    const Json& images = cocoList(document, "images", path);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string where = path + ": images[" + std::to_string(i) + "]";
        const std::string name = baseName(cocoText(images[i], "file_name", where));
        if (!a.images.emplace(name, std::map<std::string, std::vector<TruthBox>>()).second) {
            refuse(where, "a second image of the file name '" + name + "'");
        }
        if (!imageNames.emplace(cocoId(images[i], "id", where), name).second) {
            refuse(where, "a second image of the same \"id\"");
        }
    }
    std::map<long long, std::string> categoryNames;
    const Json& categories = cocoList(document, "categories", path);
    for (std::size_t i = 0; i < categories.size(); ++i) {
        const std::string where = path + ": categories[" + std::to_string(i) + "]";
        categoryNames[cocoId(categories[i], "id", where)] = cocoText(categories[i], "name", where);
    }
    const Json& annotations = cocoList(document, "annotations", path);
    for (std::size_t i = 0; i < annotations.size(); ++i) {
        const std::string where = path + ": annotations[" + std::to_string(i) + "]";
        const auto image = imageNames.find(cocoId(annotations[i], "image_id", where));
        if (image == imageNames.end()) {
            refuse(where, "\"image_id\" names no image of \"images\"");
        }
        const auto category = categoryNames.find(cocoId(annotations[i], "category_id", where));
        if (category == categoryNames.end()) {
            refuse(where, "\"category_id\" names no category of \"categories\"");
        }
        const TruthBox truth = cocoBox(annotations[i], where);
        const auto ignore = annotations[i].find("ignore");
        if (ignore != annotations[i].end() && ignore->is_number() && ignore->get<double>() != 0) {
            continue;
        }
        a.images[image->second][category->second].push_back(truth);
    }
    return a;
}

// ---- CSV: image,class,x1,y1,x2,y2[,difficult] ---------------------------

// The fields of one line as RFC 4180 quotes them; false when a quote is left
// open.
bool splitCsvLine(const std::string& line, std::vector<std::string>* fields) {
    fields->assign(1, "");
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields->back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields->back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields->emplace_back();
        } else if (c != '\r' || i + 1 != line.size()) {
            fields->back() += c;
        }
    }
    return !quoted;
}

bool isCsvHeader(const std::vector<std::string>& fields) {
    static const std::vector<std::string> kColumns = {"image", "class", "x1", "y1", "x2", "y2", "difficult"};
    if (fields.size() != 6 && fields.size() != 7) {
        return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (lowerCase(trimmed(fields[i])) != kColumns[i]) {
            return false;
        }
    }
    return true;
}

void readCsvRow(const std::vector<std::string>& fields, std::size_t columns, const std::string& where,
                Annotations* a) {
    if (fields.size() != columns) {
        refuse(where, std::to_string(fields.size()) + " fields where the header has " + std::to_string(columns));
    }
    auto& classes = a->images[baseName(trimmed(fields[0]))];
    const std::string className = trimmed(fields[1]);
    const bool noBox = std::all_of(fields.begin() + 1, fields.begin() + 6,
                                   [](const std::string& f) { return trimmed(f).empty(); });
    if (noBox) {
        return;  // an annotated image without objects
    }
    if (className.empty()) {
        refuse(where, "a box without a class");
    }
    static const char* const kCorners[] = {"x1", "y1", "x2", "y2"};
    double corners[4];
    for (int c = 0; c < 4; ++c) {
        const std::optional<double> value = numberIn(fields[2 + c]);
        if (!value) {
            refuse(where, std::string(kCorners[c]) + " is not a number: '" + fields[2 + c] + "'");
        }
        corners[c] = *value;
    }
    TruthBox truth;
    truth.box = {corners[0], corners[1], corners[2], corners[3]};
    requireOrdered(truth.box, where);
    if (columns == 7) {
        const std::optional<bool> difficult = flagIn(fields[6]);
        if (!difficult) {
            refuse(where, "difficult is neither 0 nor 1: '" + fields[6] + "'");
        }
        truth.difficult = *difficult;
    }
    classes[className].push_back(truth);
}

Annotations readCsv(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        refuse(path, "cannot be opened");
    }
    Annotations a;
    a.format = AnnotationFormat::Csv;
    std::string line;
    std::vector<std::string> fields;
    std::size_t columns = 0;
    for (long number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ": line " + std::to_string(number);
        if (trimmed(line).empty()) {
            continue;
        }
        if (!splitCsvLine(line, &fields)) {
            refuse(where, "a quoted field is not closed");
        }
        if (columns == 0) {
            if (!isCsvHeader(fields)) {
                refuse(where, "the header is not image,class,x1,y1,x2,y2[,difficult]");
            }
            columns = fields.size();
            continue;
        }
        readCsvRow(fields, columns, where, &a);
    }
    if (in.bad() || columns == 0) {
        refuse(path, in.bad() ? "cannot be read" : "no header row image,class,x1,y1,x2,y2[,difficult]");
    }
    return a;
}

}  // namespace

std::optional<AnnotationFormat> formatNamed(const std::string& text) {
    if (text == "voc") {
        return AnnotationFormat::Voc;
    }
    if (text == "coco") {
        return AnnotationFormat::Coco;
    }
    if (text == "csv") {
        return AnnotationFormat::Csv;
    }
    return std::nullopt;
}

AnnotationFormat guessedFormat(const std::string& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) {
        return AnnotationFormat::Voc;
    }
    return lowerCase(fs::path(path).extension().string()) == ".json" ? AnnotationFormat::Coco
                                                                      : AnnotationFormat::Csv;
}

Annotations readAnnotations(const std::string& path, AnnotationFormat format) {
    switch (format) {
        case AnnotationFormat::Voc: return readVoc(path);
        case AnnotationFormat::Coco: return readCoco(path);
        default: return readCsv(path);
    }
}

std::string annotationKey(const std::string& input, const std::optional<long>& frame, AnnotationFormat format) {
    const fs::path path(input);
    std::string key = format == AnnotationFormat::Voc ? path.stem().string() : path.filename().string();
    if (frame) {
        key += "#" + std::to_string(*frame);
    }
    return key;
}

}  // namespace spoteval

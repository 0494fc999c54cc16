#include "drovan.h"

#include <utility>

Drovan::Drovan() : model(nullptr), isCopy(false) {}

Drovan::Drovan(const Drovan& other) : model(other.model), isCopy(true) {}

Drovan::Drovan(std::string path) : model(new Model(path)), isCopy(false) {}

Drovan::Drovan(const char* path) : Drovan(std::string(path)) {}

Drovan::~Drovan() {
    if (model && !isCopy) {
        delete model;
    }
    model = nullptr;
}

Drovan& Drovan::operator=(const Drovan& other) {
    if (other.model == model) {
        return *this;
    }
    if (model && !isCopy) {
        delete model;
    }
    model = other.model;
    isCopy = true;
    return *this;
}

bool Drovan::loadModel(std::string path) {
    if (model) {
        model->release();
        model->load(path);
    } else {
        model = new Model(path);
        // A facade copied from an empty one has nobody else owning the model
        // it allocates here, so it takes ownership instead of leaking it.
        isCopy = false;
    }
    return true;
}

bool Drovan::empty() const { return model == nullptr; }

std::string Drovan::getClass() const { return model ? model->className : std::string("empty"); }

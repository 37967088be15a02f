#pragma once
// The tables of the store, declared with the model registry before the schema is created.

#include "utils/status.h"

namespace vireon::models {

// Registers every table of this folder; called once by start-up before the storage layer
// creates or migrates the schema.
Status RegisterModels();

}  // namespace vireon::models

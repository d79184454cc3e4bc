#include "importer/importer.h"

namespace tw {

void RunImporter() {}

void handleRun(const httplib::Request&, httplib::Response& res) {
  res.status = 303;
  res.set_header("Location", "/");
}

}  // namespace tw

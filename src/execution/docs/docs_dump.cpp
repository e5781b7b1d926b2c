// Writes the API document to standard output, as the service serves it: the OpenAPI 3.1
// document, or with "swagger" its Swagger 2.0 form. For checks that read the document without
// starting the service (scripts/test.sh lints it).
//
//   trevask-api-doc [openapi|swagger]
#include <cstdio>
#include <string_view>

#include "execution/docs/docs.hpp"

int main(int argc, char** argv) {
    using namespace trevask::execution;
    std::string_view name = argc > 1 ? std::string_view(argv[1]) : docs::kOpenAPIName;
    auto doc = docs::ReadDoc(name);
    if (!doc) {
        std::fprintf(stderr, "trevask-api-doc: %s\n", doc.error().Text().c_str());
        return 1;
    }
    std::fwrite(doc->data(), 1, doc->size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

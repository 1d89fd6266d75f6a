#pragma once

namespace qv::serve {

// The line's web page (serve/web/index.html), compiled in: GET / answers with it.
extern const char* const kWebPage;

}  // namespace qv::serve

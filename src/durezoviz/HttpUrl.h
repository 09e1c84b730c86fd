#pragma once
// URL pieces that CHttpClient's shared part (HttpClient.cpp) and its platform files share.
#include <string>

namespace DuRezoviz {

// RFC 3986, 5.2.4: the path without its "." and ".." segments ("/a/./b/../c" -> "/a/c").
std::string HttpRemoveDotSegments(std::string path);

}  // namespace DuRezoviz

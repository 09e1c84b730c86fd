#pragma once
// Masking of secrets in text that is about to be logged (for example a login answer
// that could not be parsed and is logged as it came).
#include <string>

namespace DuRezoviz {

// Replaces the value after every "pwd" key (quoted or bare, followed by ':' or '=') with
// "***", and every occurrence of `secret` (when not empty) with "***".
std::string MaskSecrets(const std::string& text, const std::string& secret = std::string());

}  // namespace DuRezoviz

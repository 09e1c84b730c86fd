/*
 * Replaces ALSA's error handler with an empty one, so its messages go nowhere.
 */
#include "caas/sip/AudioDevice.h"

#include <alsa/asoundlib.h>

namespace caas::media {

namespace {
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

void QuietHostAudio() { snd_lib_error_set_handler(quietAlsa); }

}  // namespace caas::media

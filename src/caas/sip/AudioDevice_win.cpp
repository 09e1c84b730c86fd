#include "caas/sip/AudioDevice.h"

namespace caas::media {

// Nothing of Windows' own prints to stderr here: PortAudio's debug function is all there is.
void QuietHostAudio() {}

}  // namespace caas::media

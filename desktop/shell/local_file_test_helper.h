// Test-only knob of the local-file protocol.
#pragma once

namespace spotra {

// Opens preview files one component at a time, as on kernels without openat2.
void set_local_file_openat2_disabled_for_testing(bool disabled);

}  // namespace spotra

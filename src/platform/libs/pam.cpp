// PAM, for the password check: opened on the first check.
#include <security/pam_appl.h>

#include "platform/libs/on_demand.h"

namespace {
// One handle is shared by the four functions below. Nothing is opened until one of them is called.
korvo::platform::OnDemandLibrary pam_library("libpam.so.0");
}

// Each definition forwards to libpam's own function. Without the library, every one returns
// PAM_ABORT, so callers get an error code rather than success.
KORVO_ON_DEMAND(pam_library, int, pam_start_confdir,
                (const char* service_name, const char* user, const struct pam_conv* pam_conversation,
                 const char* confdir, pam_handle_t** pamh),
                (service_name, user, pam_conversation, confdir, pamh), PAM_ABORT)
KORVO_ON_DEMAND(pam_library, int, pam_end, (pam_handle_t * pamh, int pam_status), (pamh, pam_status), PAM_ABORT)
KORVO_ON_DEMAND(pam_library, int, pam_authenticate, (pam_handle_t * pamh, int flags), (pamh, flags), PAM_ABORT)
KORVO_ON_DEMAND(pam_library, int, pam_acct_mgmt, (pam_handle_t * pamh, int flags), (pamh, flags), PAM_ABORT)

// The response handle of the SAP list family: a fixed-size record that the family hands on and
// releases. The module's container requests clear it and leave the container's answer in
// xmlResponse (heap memory of the C library, freed by the family). The family adds its own
// members after xmlResponse.
#pragma once

struct list_handle {
    char* xmlResponse;
};

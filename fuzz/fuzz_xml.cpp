// The XML readers on a message text: the element list of a parent, the body and header
// elements and the element inside a parent, each into bounded outputs. The first byte picks
// the parent and the element sought.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_xml.h"
#include "runtime/core/ulvlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Sandbox::get();
    if (size == 0) return 0;
    static const char* const parents[] = {"BODY", "HEADER", "PARAMS", "Configuration", "root"};
    static const char* const elements[] = {"NAME", "RC", "Port", "ACTION", "VALUE", "a"};
    const char* parent = parents[data[0] % 5];
    const char* element = elements[(data[0] / 5) % 6];
    const std::string text = fuzzsupport::as_text(data + 1, size - 1);
    const char* msg = text.c_str();

    ULVLIST_handle_typ list;
    ULVLIST_init(&list);
    fuzzsupport::check_rc("GM_XML_ParseBuf2List", GM_XML_ParseBuf2List(msg, parent, &list), {1, 2});
    GM_PARAM_list_clear(&list);

    char body[256];
    char attr_name[32];
    char attr_value[64];
    fuzzsupport::check_rc("GM_XML_ParseBody",
                          GM_XML_ParseBody(msg, element, body, sizeof body, attr_name, sizeof attr_name, attr_value,
                                           sizeof attr_value),
                          {1, 2});
    fuzzsupport::check_rc("GM_XML_ParseHeader",
                          GM_XML_ParseHeader(msg, element, body, sizeof body, attr_name, sizeof attr_name, attr_value,
                                             sizeof attr_value),
                          {1, 2});
    char tiny[4];
    fuzzsupport::check_rc("GM_XML_ParseByParentElement",
                          GM_XML_ParseByParentElement(msg, element, parent, tiny, sizeof tiny, attr_name, 2,
                                                      attr_value, 3),
                          {1, 2});
    return 0;
}

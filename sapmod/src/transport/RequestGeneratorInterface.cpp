/*
 * Builds the XML text of a container request by appending to one string: toXml puts the
 * declaration first, then the envelope, and calls writeHeader and the derived class's writeBody in
 * between.
 */
#include "transport/RequestGeneratorInterface.h"

#include <cstring>

#include "common/be_trace.h"
#include "runtime/core/gm_param.h"

void be_append_simple_element(std::string& out, const char* name, const char* value) {
    out += '<';
    out += name;
    out += '>';
    out += value != nullptr ? value : "";
    out += "</";
    out += name;
    out += '>';
}

RequestGeneratorInterface::~RequestGeneratorInterface() = default;

void RequestGeneratorInterface::writeHeader(std::string& out) {
    be_append_simple_element(out, "ACTION", m_action);
    be_append_simple_element(out, "DESTINATION", m_destination);
}

bool RequestGeneratorInterface::toXml(std::string& out) {
    char i18n[32] = {};
    if (GM_PARAM_get_sized("CONFIG", "I18N", i18n, sizeof i18n) != GM_RC_OK) {
        BE_TRACE(4, " %s Failed to get I18n value", __func__);
        // An unreadable setting counts as empty, which is not LATIN-1, so the request is then
        // declared as UTF-8; toXml still succeeds.
        i18n[0] = '\0';
    }
    if (std::strcmp(i18n, "LATIN-1") == 0)
        out += "<?xml version='1.0' encoding='iso-8859-1'?>";
    else
        out += "<?xml version='1.0' encoding='UTF-8'?>";
    out += "<VEXACM><HEADER>";
    writeHeader(out);
    out += "</HEADER><BODY>";
    writeBody(out);
    out += "</BODY></VEXACM>";
    return true;
}

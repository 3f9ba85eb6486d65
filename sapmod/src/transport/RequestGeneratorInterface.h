// The abstract container request: the VEXACM envelope around a header and a body that each
// kind of request writes.
#pragma once

#include <string>

class RequestGeneratorInterface {
public:
    RequestGeneratorInterface() = default;
    RequestGeneratorInterface(const RequestGeneratorInterface&) = default;
    RequestGeneratorInterface& operator=(const RequestGeneratorInterface&) = default;

    // The content of HEADER (ACTION and DESTINATION) appended to out.
    virtual void writeHeader(std::string& out);
    // The content of BODY appended to out.
    virtual void writeBody(std::string& out) = 0;
    virtual ~RequestGeneratorInterface();
    // Appends the whole envelope; true.
    virtual bool toXml(std::string& out);

protected:
    const char* m_action = "DUMMY_ACTION";
    const char* m_destination = "DUMMY_DEST";
};

// The simple element "<name>value</name>" appended to out (nothing escaped).
void be_append_simple_element(std::string& out, const char* name, const char* value);

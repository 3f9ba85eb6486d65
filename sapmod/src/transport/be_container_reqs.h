// Container requests: the BAPI, general and generic kinds, their rendering into the VEXACM
// envelope, perform (exchange, parse, container and SAP application error checks) and the
// reply readers; the container start, the port probe and the host resolution.
#pragma once

#include <netinet/in.h>

#include <string>

#include <tinyxml.h>

#include "transport/RequestGeneratorInterface.h"
#include "common/be_common.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"

class GenericContRequest : public RequestGeneratorInterface {
public:
    GenericContRequest(const char* action, const char* destination, ULVLIST_handle_typ* params);
    explicit GenericContRequest(const char* action);
    GenericContRequest(const GenericContRequest& other);
    GenericContRequest& operator=(const GenericContRequest&) = delete;

    void writeBody(std::string& out) override;
    ~GenericContRequest() override;
    // 0 success, 1 failure with err filled. ret_type: 0 none, 1 RETURN structure, 2 RETURN
    // table, 3 E_S_MESSAGE.
    virtual int perform(ULVError* err, int ret_type);
    virtual const char* getApiName();
    virtual bool checkContainerErrResponse(ULVError* err);
    virtual bool checkActionErrResponse(ULVError* err, int ret_type);

    bool addOrdernoRunno(const char* orderno, const char* runno);
    // path: element names ending with nullptr; out holds size bytes.
    bool getTextElemByPath(const char* const* path, char* out, int size) const;
    bool getPrintActionError(const char* module, const char* number);
    const char* requestId() const { return m_requestID; }
    // A request whose element values are secrets (a password, its converted form): while it is
    // performed, the traces of the exchange show "Private Data" for every value.
    void setSecret(bool secret) { m_secret = secret; }
    bool isSecret() const { return m_secret; }

protected:
    bool jobTraceOn() const { return m_orderno[0] != '\0' && m_runno[0] != '\0'; }

    ULVLIST_handle_typ* m_reqParmList = nullptr;
    TiXmlDocument m_responseDoc;
    TiXmlElement* m_rootElem = nullptr;
    bool m_printActionError = true;
    char m_orderno[128] = {};
    char m_runno[128] = {};
    char m_requestID[128] = {};
    // Set while the body is written: whether it carries m_requestID (only then can the container
    // write the callback file named by it).
    bool m_bodyHasRequestID = false;
    bool m_secret = false;
};

class ContRequestBAPIBasic : public GenericContRequest {
public:
    ContRequestBAPIBasic(const char* destination, const char* bapi_name, bool fail_on_app_error);
    ContRequestBAPIBasic(const ContRequestBAPIBasic& other);

    void writeBody(std::string& out) override;
    ~ContRequestBAPIBasic() override;
    const char* getApiName() override;
    bool checkActionErrResponse(ULVError* err, int ret_type) override;

    bool addStringImportParm(const char* name, const char* value);
    bool addIntImportParm(const char* name, int value);
    bool addStructImportParm(const char* name, ULVLIST_handle_typ* pairs);
    bool addTableParm(BE_SAPR3_JCO_table* table);

    TiXmlElement* getExportElem();
    TiXmlElement* getExportCollElem(const char* name);
    // out holds max + 1 bytes.
    bool getExportParm(const char* name, char* out, int max, ULVError* err);
    bool getExportStruct(const char* name, ULVLIST_handle_typ* pairs);
    bool getExportTable(const char* name, BE_SAPR3_JCO_table* table, int location);
    TiXmlElement* getTableElem(const char* name, int location);

    bool check_Bapiret2_err_struct01(ULVError* err);
    bool check_Bapiret2_err_table01(ULVError* err);
    bool check_ESMessage_err_struct01(ULVError* err);

private:
    const char* m_bapiName;
    std::string m_importParms;
    std::string m_tableParms;
    TiXmlElement* m_exportElem = nullptr;
};

class ContRequestGeneral : public GenericContRequest {
public:
    explicit ContRequestGeneral(const char* action);
    void writeBody(std::string& out) override;
    ~ContRequestGeneral() override;
    bool addToTheXML(const char* name, const char* value);

private:
    std::string m_body;
};

// ---- Rendering helpers
void prepare_XML_char_data(std::string& out, const char* text);
void add_parm_name_and_value_to_XML(std::string& out, const char* name, const char* value, const char* prefix);

// ---- Reply helpers
bool getCollectionFields(TiXmlElement* element, ULVLIST_handle_typ* pairs);
void get_parameter_name_and_value(TiXmlElement* parameter, const char** name, const char** value);
void getBapiret2Fields(TiXmlElement* element, const char** type, const char** id, const char** number,
                       const char** message);

// ---- Container start, port probe, host resolution
// 0 the script was started; 1 otherwise with err filled.
int RunContainer(ULVError* err, const char* action);
// 0 the port accepted a connection; 1 otherwise.
int ContainerConnectPortCheck(const char* host, const char* port);
sockaddr_in* ContainerResolveHost(sockaddr_in* addr, const char* host);

// The start of the container script: argv (ending with nullptr) is the script's path as the
// module writes it, the action and the debug level; 0 started, else an error number. The
// default hands the command line to the platform launcher, which starts the script with this
// argument vector (no shell command line), does not wait for it and leaves no zombie. Tests
// put another in place (nullptr restores the default).
using BE_container_launcher = int (*)(const char* const* argv);
void BE_set_container_launcher(BE_container_launcher launcher);
int BE_container_launch_default(const char* const* argv);

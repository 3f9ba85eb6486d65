#include "tests/doubles/sap_container_setup.h"

namespace testsupport {

SapContainerSetup::SapContainerSetup(bool listen) : dbl_(agent_.path()) {
    write_conf();
    if (listen) dbl_.listen();
}

void SapContainerSetup::write_conf(int retries, int sleep_ms) {
    agent_.dir().write("cm/SAP/data/QRNSAP_container_conf.xml",
                       "<Configuration><Port>" + std::to_string(dbl_.port()) + "</Port><RecoveryMaxRetry>" +
                           std::to_string(retries) + "</RecoveryMaxRetry><RecoveryRetrySleepTime>" +
                           std::to_string(sleep_ms) + "</RecoveryRetrySleepTime></Configuration>\n");
}

void SapContainerSetup::answer(const std::string& key, const std::vector<std::string>& texts) {
    std::vector<ContainerReply> replies;
    replies.reserve(texts.size());
    for (const std::string& t : texts) replies.push_back(reply(t));
    dbl_.script(key, std::move(replies));
}

BapiReplyBuilder SapContainerSetup::bapi_ok(const std::string& bapi) {
    BapiReplyBuilder b(bapi);
    b.collection("RETURN", {{"TYPE", "S"}, {"ID", "XM"}, {"NUMBER", "000"}, {"MESSAGE", ""}});
    return b;
}

std::vector<RecordedRequest> SapContainerSetup::requests(const std::string& key) const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : dbl_.requests())
        if (r.key() == key) out.push_back(std::move(r));
    return out;
}

std::vector<std::string> SapContainerSetup::keys() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : dbl_.requests()) out.push_back(r.key());
    return out;
}

}  // namespace testsupport

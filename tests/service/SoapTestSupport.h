// Shared pieces of the codec tests: golden files, messages filled like the
// main window fills them, and the envelope around a body.
#pragma once

#include <string>

#include "XmlCanon.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::test {

inline std::string Golden(const std::string& aName)
{
    return ReadTextFile(std::string(SORVIK_GOLDEN_DIR) + "/" + aName);
}

inline const std::string NS = ServiceNamespace;

inline std::string Envelope(const std::string& aBody, const std::string& aHeader = {})
{
    return "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">" +
           aHeader + "<S:Body>" + aBody + "</S:Body></S:Envelope>";
}

inline std::unique_ptr<TextSms> SampleTextSms()
{
    auto sms = std::make_unique<TextSms>();
    sms->SetPayload("Fish & chips <today> \"at 5\"");
    sms->intruder = false;
    sms->dataCodingScheme = 242;
    sms->toNumber = "+4917012345678";
    sms->fromNumber = "ACME01123";
    SetSmsPID(*sms, 0);
    SetSmsReportLevel(*sms, 3);
    SetSmsPriority(*sms, 2);
    SetSmsValidityPeriod(*sms, ValidityPeriods[2].Value);
    sms->baID = "ACME01";
    sms->msgID = "M0001";
    return sms;
}

}  // namespace sorvik::test

// The codec's reading half: helpers over libxml2's tree and the reader that
// turns elements into values, following SOAP encoding's references.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libxml/tree.h>

#include "service/SoapCodec.h"

namespace sorvik::soap {

// ---- DOM helpers

std::string_view LocalName(xmlNodePtr aNode);
// The element's namespace name, empty when it has none.
std::string_view NamespaceOf(xmlNodePtr aNode);
// Element children only; null when there is none (also for a null aNode).
xmlNodePtr FirstElement(xmlNodePtr aNode);
xmlNodePtr NextElement(xmlNodePtr aNode);
// The text of a scalar element: its character data, or, when it has element
// children, the XML of all its children.
std::string ElementText(xmlNodePtr aNode);

bool IsEnvelope(xmlNodePtr aRoot);
// The single Body of an envelope (null when there is none), checking the
// header entries on the way; aMultipleBodies is the error text for more.
xmlNodePtr FindBody(xmlNodePtr aEnvelope, const char* aMultipleBodies);
// Refuses an encodingStyle attribute other than SOAP encoding.
void CheckEncodingStyle(xmlNodePtr aNode);

// What an absent value of the kind reads as.
TSoapValue DefaultValue(TValueKind aKind);

// ---- reader

// Reads the values of one parsed message. In RPC style it follows
// href="#id" references (each element read as an object at most once, no
// cycles) and honours xsi:nil; in document style elements stand for
// themselves.
class TReader {
public:
    TReader(TSoapStyle aStyle, xmlNodePtr aRoot) : FStyle(aStyle), FRoot(aRoot) {}

    TSoapValue ReadValue(xmlNodePtr aNode, TValueKind aKind, const TClassInfo* aClass);
    std::unique_ptr<TRemotable> ReadObject(xmlNodePtr aNode, const TClassInfo& aClass);

private:
    bool ReadBool(const std::string& aText);
    std::unique_ptr<TXSDateTime> ReadDateTime(xmlNodePtr aNode);
    void ReadMembers(TRemotable& aObject, const TClassInfo& aClass, xmlNodePtr aNode);
    const TClassInfo& ClassOf(xmlNodePtr aNode, const TClassInfo& aDeclared);
    xmlNodePtr Resolve(xmlNodePtr aNode);
    void BuildIds();

    TSoapStyle FStyle;
    xmlNodePtr FRoot;
    bool FIdsBuilt = false;
    std::unordered_map<std::string, xmlNodePtr> FIds;
    std::unordered_map<xmlNodePtr, xmlNodePtr> FResolved;  // href element -> end of its chain
    std::vector<xmlNodePtr> FOpen;                         // objects being read, outermost first
    std::vector<xmlNodePtr> FShared;                       // referenced elements already read as objects
};

// The arguments of an operation element, each the first child whose local
// name equals the parameter's name ignoring letter case (an absent one has
// its kind's default). aCheckEncoding checks each one's encodingStyle.
std::vector<TSoapValue> ReadArguments(TReader& aReader, const TOperationInfo& aOperation, xmlNodePtr aOpElement,
                                      bool aCheckEncoding);

}  // namespace sorvik::soap

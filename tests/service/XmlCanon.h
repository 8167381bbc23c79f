// Canonical text of an XML document for comparing the codec's output with
// the golden documents: elements and attributes by namespace URI and local
// name, prefixes and namespace declarations left out, xsi:type values
// resolved to {namespace}name, attributes sorted, white space between
// elements dropped.
#pragma once

#include <string>
#include <string_view>

namespace sorvik::test {

std::string CanonicalXml(std::string_view aXml);
std::string ReadTextFile(const std::string& aPath);

}  // namespace sorvik::test

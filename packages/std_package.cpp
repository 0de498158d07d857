// Standard ".sh" packages: the record the package factory makes for them.
// Reading a standard package's facts from its file name belongs to that
// package kind's own reader; until it is here the record refuses readInfo()
// as the base record does.

#include "packages/package.h"

StdPackage::StdPackage(const std::string& name, const std::string& version) : Package(name, version) {}

StdPackage::StdPackage(const std::string& name, Version* version) : Package(name, version) {}

StdPackage::~StdPackage() {}

void StdPackage::readInfo() {
    Package::readInfo();
}

#ifndef QV_COMPONENTS_PARAM_FILES_H
#define QV_COMPONENTS_PARAM_FILES_H

// The writers of the operator's settings file and of the export files.
// Both write lines of a setting id, "=" and the value quoted by quote_value.

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "components/param_manager.h"

// Collects the saveable settings per product; its destructor writes them,
// with the carried sections, in ascending byte order of the product ids:
// "[product]", the lines, three newlines.
class ParamManager::ParamFileSaver : public ParamManager::Visitor {
public:
    explicit ParamFileSaver(std::ostream& out) : out(out) {}
    ~ParamFileSaver() override;
    void visit(boost::shared_ptr<Param> param) override;

    std::map<std::string, std::vector<boost::shared_ptr<Param>>> sections;
    // The sections of products this run did not load, as the old file held
    // them: product id -> its lines, each with its newline.
    std::map<std::string, std::string> carried;
    std::ostream& out;
};

// Gathers the set settings into one file per export path; exportToFiles
// writes the files after the walk.
class ParamManager::ParamFileExport : public ParamManager::Visitor {
public:
    // One export file, shared by the products whose builds name its path.
    struct file_t {
        file_t(const std::string& product, const std::string& release, const std::string& path);
        ~file_t();
        file_t(const file_t&) = delete;
        file_t& operator=(const file_t&) = delete;

        std::vector<std::string> products;
        // The release of the first product: what the record of exports
        // keeps the file under.
        std::string release;
        std::string path;
        std::string content;
        // Not written: the path is relative.
        bool refused;
        // Holds a password or a secure setting.
        bool secret;
    };

    void visit(boost::shared_ptr<Param> param) override;

    // In order of creation.
    std::vector<boost::shared_ptr<file_t>> files;
};

// The root-only record of the export files written and not removed yet
// (a run that was killed leaves its files): per file its release, its
// identity and its path. An existing file is replaced only when it is one
// this record names for the same release ("/var/cache/quorvance_installer/
// exported-settings"; tests point it elsewhere).
extern std::string exported_settings_record;

// Removes the export files that the record names and that are still the
// very files written (a run that was killed left them, its passwords in
// them), through their folders opened and checked as for the export's
// write, and takes them off the record. A file put in the place of one is
// kept. Nothing is removed while a package tool that the killed run started
// still works (its scripts may read them). Failures are logged. For the
// start of a run, under the installer's lock.
void remove_exports_left();

// The value as a log line may show it: the value of a password, a secure
// setting or a secret-looking id is masked.
std::string loggable_param_value(const Param& param, const std::string& value);

// Whether a product id reads back from a section line of the settings file.
bool saveable_product_id(const std::string& product);
// Whether a setting id reads back as the key of a settings file line.
bool saveable_setting_id(const std::string& id);

// The sections of the settings file text whose product is not in `loaded`,
// read as the options reader reads them (reading ends at a broken section
// line); product id -> its lines other than blanks and comments, in file
// order.
std::map<std::string, std::string> carriedSections(const std::string& text, const std::vector<std::string>& loaded);

#endif

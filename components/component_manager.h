#ifndef QV_COMPONENTS_COMPONENT_MANAGER_H
#define QV_COMPONENTS_COMPONENT_MANAGER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "catalogue/inst_types_data.h"
#include "components/vc_component.h"
#include "components/vc_group.h"
#include "sources/source_sys_std.h"

class Package;
class Release;
class Repository;
class SystemSpecificConfigurator;

typedef std::vector<const Package*> cpkgs_t;

// The component tree of the builds loaded for one installation: the
// installation types of the loaded products, the top-level nodes, and the
// disk space the builds need per directory.
class ComponentManager final : public SourceSysStd::ComponentTree {
public:
    typedef std::vector<boost::shared_ptr<VcCompNode>> nodes_t;
    // Directory -> KiB.
    typedef std::map<std::string, std::int64_t> diskspace_t;

    // The walk over the tree: every component, radio-group members
    // included, with begin and end calls around each group.
    class Visitor {
    public:
        virtual void visit(VcComponent* component) = 0;
        virtual void beginRadioGroup(VcRadioGroup*) {}
        virtual void beginSubGroup(VcSubGroup*) {}
        virtual void endSubGroup(VcSubGroup*) {}
        virtual void endRadioGroup(VcRadioGroup*) {}
        virtual ~Visitor();
    };

    // Thrown by the tree edits to end a search once its target is edited.
    class done {};

    // The selection rules (components/selection_rules.h) and the pruning of
    // radio groups (components/radio_group_pruning.h).
    class MarkSpecifiedNamesComponents;
    class MarkNeedForChecked;
    class MarkNeedForRequired;
    class MarkComponentsForUpgrade;
    class NeedAlsoForSelected;
    class ShriveledRadioGroupsRemover;

    // Counts the components of one product and how many are selected; a
    // radio group counts once, as a whole.
    class SelectedCounter : public Visitor {
    public:
        explicit SelectedCounter(const std::string& productId);
        void visit(VcComponent* component) override;
        void beginRadioGroup(VcRadioGroup* group) override;
        void endRadioGroup(VcRadioGroup* group) override;

        std::string productId;
        int totalCount;
        int selectedCount;
        bool insideRadioGroup;
    };

    // Decides the install state of every component of the tree; announces
    // the progress step when made.
    class CheckInstalled : public Visitor {
    public:
        CheckInstalled(Repository* repository, SystemSpecificConfigurator* configurator);
        ~CheckInstalled() override;
        void visit(VcComponent* component) override;

        Repository* repository;                    // not owned
        SystemSpecificConfigurator* configurator;  // not owned; may be null
    };

    ComponentManager();
    ~ComponentManager();
    ComponentManager(const ComponentManager&) = delete;
    ComponentManager& operator=(const ComponentManager&) = delete;

    InstTypesData& instTypes() { return instTypesData; }
    const InstTypesData& instTypes() const { return instTypesData; }
    // The top-level list, for the build loader and the tree edits.
    nodes_t& nodes() { return topNodes; }
    const nodes_t& nodes() const { return topNodes; }

    // Walks the tree in order; what the visitor throws passes through.
    void accept(Visitor& visitor) const;
    // Each component's product id and packages, for the installed-products
    // source.
    void forEachComponent(const component_fn& fn) const override;

    // The top-level component "base" of the product (of the whole tree for
    // an empty id), else its first top-level component.
    VcComponent* getMainComponent(const std::string& productId) const;
    void markMainComponentRequired();
    // The full names of the checked components in tree order.
    std::vector<std::string> getSelection() const;
    // Whether a checked component belongs to this very release.
    bool isSelectedFromRelease(const Release* release) const;
    bool isAnySelected() const;
    // Whether every component is up to date.
    bool isAllInstalled() const;

    // Selection rules (component_selection.cpp).
    // Checks (value true) or unchecks the nodes of the range that belong to
    // the product (every product for an empty id): a radio group through
    // its selected or default member, a sub-group through its members.
    // Unavailable, legacy and (when unchecking) required components stay.
    static void setAllChecked(nodes_t::const_iterator first, nodes_t::const_iterator last, bool value,
                              const std::string& productId);
    // Checks every component of the product and makes it required.
    void markAllAsRequired(const std::string& productId) const;
    // The names of the components that must be checked with the target,
    // respectively unchecked with it, in tree order.
    std::vector<std::string> getComponentsForCheckWith(VcComponent* target) const;
    std::vector<std::string> getComponentsForUncheckWith(VcComponent* target) const;

    // Package lists of the selection (package_lists.cpp). The two install
    // queries append to `packages`; an error leaves what was appended.
    void getPackagesToInstall(cpkgs_t& packages, Repository* repository,
                              checked_pointer<SystemSpecificConfigurator> configurator) const;
    void getBootstrapperPackagesToInstall(cpkgs_t& packages, Repository* repository) const;
    // The installed packages the checked components want removed.
    std::vector<std::string> getPackagesToRemove(Repository* repository) const;
    // The container templates of the checked components, sorted, once each.
    std::vector<std::string> getJXTemplListToInstall() const;
    // The unchecked components whose build packages the resolver chose,
    // sorted, once each.
    std::vector<std::string> needAlso(const cpkgs_t& resolved) const;

    // Adds the needs of size other than 0 to `needs`; a directory it holds
    // already keeps its value.
    void collectDiskSpaceNeeds(diskspace_t& needs) const;
    // Adds one build's need for one directory. A sum beyond the 64-bit
    // range stays at the range's end.
    void addDiskSpaceNeed(const diskspace_t::value_type& need);

private:
    void dispatch(const boost::shared_ptr<VcCompNode>& node, Visitor& visitor) const;

    InstTypesData instTypesData;
    nodes_t topNodes;
    diskspace_t diskSpace;
};

#endif

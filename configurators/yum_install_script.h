#ifndef QV_CONFIGURATORS_YUM_INSTALL_SCRIPT_H
#define QV_CONFIGURATORS_YUM_INSTALL_SCRIPT_H

// The text of the yum helper script "yum_install": a Python program (valid
// for Python 2 and 3) that resolves, or installs and removes, several
// packages in one yum transaction, with the product repositories named by
// "-e" enabled for that run and ranked above the system's own. The yum
// configurator writes it at every configuration; the yum back-end runs it.
extern const char* const yum_install_script;

#endif

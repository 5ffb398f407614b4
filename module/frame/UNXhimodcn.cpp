// The platform's module-initialisation hook, called by mcn_main. On this platform there is
// nothing to prepare.
namespace qor {

void himodcn() {}

}  // namespace qor

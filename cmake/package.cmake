# The Debian package, from the install rules: cpack -G DEB in a build folder
# makes prismdeck_<version>_<arch>.deb there. Its library dependencies are
# read from the binaries by dpkg-shlibdeps (dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME prismdeck)
set(CPACK_PACKAGE_VENDOR "The Prismdeck developers")
set(CPACK_PACKAGE_CONTACT "${PRISMDECK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Wrapped by hand: the package's description keeps its lines.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Prismdeck turns an APC mini mk2 USB MIDI pad controller into a"
  "configurable light and trigger surface. Paint a colour on each of its 64"
  "pads and give each pad a behaviour: Static, Momentary, Toggle or a member"
  "of a Radio group. Prismdeck keeps the pad lights in step with the layout"
  "and with each pad's live on or off state, saves layouts as named presets"
  "and finds the controller again when it is plugged back in. It talks to"
  "the controller over the ALSA sequencer or a running JACK server."
  ""
  "The package also holds prismdeck-virtual-apc, a controller in a terminal"
  "for trying Prismdeck without the hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PRISMDECK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Found at run time through fontconfig, so no binary names it; the others
# draw preset names in the scripts DejaVu Sans lacks (CJK, Indic, Thai and
# others, more symbols), as scripts/install-deps.sh installs them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS fonts-dejavu-core)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei, fonts-noto-ui-core, fonts-symbola")

include(CPack)

# Debian packages, by what needs them.
BUILD_PACKAGES=(g++ make cmake libattr1-dev libacl1-dev libgtest-dev libgmock-dev nlohmann-json3-dev qt6-base-dev libgl-dev fonts-ipafont-gothic qt6-translations-l10n dpkg-dev file)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev libbenchmark-dev xauth xvfb lintian appstream desktop-file-utils bash-completion zsh fish)
SCREENSHOT_PACKAGES=(xvfb xauth xdotool imagemagick openbox python3)
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" libbenchmark-dev netpbm time bc)

#!/usr/bin/env bash
# Makes the Debian packages of a built tree with CPack, unpacks them into a
# scratch root, checks their metadata and dependencies, and uses what they
# hold: a consumer built through find_package and through pkg-config, each
# program, and the Python module.
#   check_debian_packages.sh BUILD_DIR SOURCE_DIR WORK_DIR VERSION PYTHON [LEGACY_API]
set -euo pipefail
build=$1 source=$2 work=$3 version=$4 python=$5 legacy=${6:-ON}

for tool in cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (bash scripts/setup.sh installs dpkg-dev)"
    exit 77
  fi
done

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }

soversion=${version%.*}
runtime=libdrovan027-$soversion
packages=("$runtime" libdrovan027-dev drovan-tools)
[ -n "$python" ] && packages+=(python3-drovan)
root=$work/root
for package in "${packages[@]}"; do
  deb=$(ls "$work/packages/${package}_${version}_"*.deb 2>/dev/null) || fail "no package $package"
  dpkg-deb -x "$deb" "$root"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$package: version is not $version"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$package: no maintainer"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "$package: no description"
  grep -q '^License: Apache-2.0$' "$root/usr/share/doc/$package/copyright" ||
    fail "$package: no Apache-2.0 licence in /usr/share/doc/$package/copyright"

  # Every package named as a dependency exists: ours, or one this machine has.
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "$package: Depends: $depends"
  while read -r name; do
    case $name in
      "$runtime") ;;
      *) dpkg-query -W "$name" >/dev/null 2>&1 || fail "$package depends on an unknown package $name" ;;
    esac
  done < <(echo "$depends" | tr ',' '\n' | sed -E 's/^ *([^ (]+).*/\1/')
  if [ "$package" != "$runtime" ]; then
    [[ $depends == *"$runtime (= $version)"* ]] || fail "$package does not depend on $runtime (= $version)"
  fi
done

# apt could install them here, with every dependency: a simulation, which
# changes nothing on the machine.
debs=()
for package in "${packages[@]}"; do debs+=("$(ls "$work/packages/${package}_${version}_"*.deb)"); done
if command -v apt-get >/dev/null; then
  simulation=$(apt-get -s -o Debug::NoLocking=1 install "${debs[@]}" 2>&1) || fail "apt-get -s install: $simulation"
  for package in "${packages[@]}"; do
    grep -q "^Inst $package " <<<"$simulation" || fail "apt would not install $package: $simulation"
  done
fi

# Everything that `cmake --install` installs is in some package: an install
# rule without a packaged component would be left out silently.
DESTDIR=$work/installed cmake --install "$build" --prefix /usr >/dev/null || fail "cmake --install"
(cd "$work/installed" && find . ! -type d | sed -E 's#^\./usr/lib/python3\.[0-9]+/[a-z]+-packages/#./usr/lib/python3/dist-packages/#' | sort) \
  >"$work/installed.txt"
(cd "$root" && find . ! -type d | sort) >"$work/packaged.txt"
left_out=$(comm -23 "$work/installed.txt" "$work/packaged.txt")
[ -z "$left_out" ] || fail "installed but in no package: $left_out"

runtime_depends=$(dpkg-deb -f "$work/packages/${runtime}_${version}_"*.deb Depends)
for library in libopencv-core libmatio zlib1g libstdc++6; do
  [[ $runtime_depends == *"$library"* ]] || fail "$runtime does not depend on $library: $runtime_depends"
done
# The programs open the camera input at run time: no linking names it.
tools_depends=$(dpkg-deb -f "$work/packages/drovan-tools_${version}_"*.deb Depends)
[[ $tools_depends == *libavdevice* ]] || fail "drovan-tools does not depend on libavdevice: $tools_depends"
dpkg-deb --ctrl-tarfile "$work/packages/${runtime}_${version}_"*.deb | tar -xO ./shlibs |
  grep -q "^libdrovan027 $soversion $runtime" || fail "$runtime has no shlibs entry for its SONAME"
# The library's folder: lib, or lib/<multiarch> for a build configured for
# the prefix /usr.
library=$(find "$root/usr/lib" -maxdepth 2 -name "libdrovan027.so.$soversion" | head -n 1)
[ -n "$library" ] || fail "$runtime does not hold libdrovan027.so.$soversion"
libdir=$(dirname "$library")

# The development package, through find_package(Drovan) and through
# pkg-config, with nothing but the scratch root's location.
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DWITH_LEGACY_API="$legacy" >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer configure"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
expected="version=$version error=Model file <missing.mat> can not be opened"
export LD_LIBRARY_PATH=$libdir
(cd "$work" && "$work/consumer/consumer") | grep -qF "$expected" || fail "find_package consumer"
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs drovan027) || fail "pkg-config drovan027"
c++ -std=c++17 "$source/tests/install/consumer/consumer.cpp" $flags -o "$work/pc_consumer" || fail "pkg-config consumer build"
(cd "$work" && "$work/pc_consumer") | grep -qF "$expected" || fail "pkg-config consumer"
unset LD_LIBRARY_PATH

# The programs find the packaged library through their run path alone.
[ "$("$root/usr/bin/spotbatch" --version)" = "spotbatch (Drovan) $version" ] || fail "spotbatch --version"
for program in spotpic2 spotclip; do
  if [ "$legacy" = ON ]; then
    status=0
    out=$("$root/usr/bin/$program" 2>&1) || status=$?
    [ "$status" = 255 ] && [[ $out == *"the general form is"* ]] || fail "$program usage: $status $out"
  fi
done
for program in "$root"/usr/bin/*; do
  page=$root/usr/share/man/man1/$(basename "$program").1.gz
  [ -s "$page" ] || fail "$(basename "$program") has no manual page in the package"
  if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
  fi
done
[ -s "$root/usr/share/bash-completion/completions/spotbatch" ] || fail "no bash completion for spotbatch"

if [ -n "$python" ]; then
  out=$(cd "$work" && PYTHONPATH=$root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 "$python" -c \
    'import drovan, os; print(drovan.__version__, os.path.realpath(drovan.__file__))') || fail "import drovan"
  [[ $out == "$version $root/usr/lib/python3/dist-packages/"* ]] || fail "python module: $out"
fi
echo "packages: ${packages[*]}"

#!/usr/bin/env python3
"""Writes the hand-made seed inputs and regression cases of the fuzz targets.

Run from the top of the source tree; it rewrites the files it owns and
leaves any other corpus file (inputs kept from fuzzing) alone.
"""
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FUZZ = os.path.join(ROOT, "fuzz")


def put(folder, target, name, data):
    d = os.path.join(FUZZ, folder, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1") if all(ord(c) < 256 for c in data) else data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def seed(target, name, data):
    put("corpus", target, name, data)


def regression(target, name, data):
    put("regressions", target, name, data)


def read(path):
    with open(os.path.join(ROOT, path), "rb") as f:
        return f.read()


# Package-cache records: the test data, one record per seed, and all of it.
records = read("tests/packages/data/records.cache")
seed("cache_record", "all_records", records)
for i, rec in enumerate(re.split(rb"(?m)(?<=^X:\n)", records)):
    if rec.strip():
        seed("cache_record", "record_%d" % i, rec)
seed("cache_record", "minimal", "N:a\nV:1\nX:\n")
seed("cache_record", "deb_record",
     "F:libx1_2.0-1_amd64.deb\nN:libx1\nV:2.0\nL:1\nA:amd64\nf:1\ns:10\nB:5\n"
     "M:d41d8cd98f00b204e9800998ecf8427e\nR:libc6 >= 2.36\nP:libx\nC:liby < 1\nO:libz\nX:\n")
seed("cache_record", "file_provide", "N:f\nV:1\nF:f-1-1.noarch.rpm\nP:/etc/f.conf\nm:33188\n5:d41d8cd98f00b204e9800998ecf8427e\nX:\n")
seed("cache_record", "comment_and_unknown", "# comment\nN:a\nV:1\nQ:unknown tag\nX:\n")
# Regression cases named in the issue.
seed("cache_record", "none_inside_name", "F:openssl-99:1.0.rpm\nN:openssl(none)\nE:99\nV:1.0\nL:1\nX:\n")
seed("cache_record", "none_inside_require", "N:a\nV:1\nR:foo(none) >= 1\nX:\n")
regression("cache_record", "build_time_minus_one", "N:a\nV:1\nB:-1\nX:\n")
regression("cache_record", "version_ending_in_dash", "N:a\nV:1.0-2-\nX:\n")
seed("cache_record", "epoch_above_int32", "N:a\nE:3000000000\nV:1.0\nX:\n")

# Debian control data.
seed("deb_control", "plain",
     "Package: hello\nVersion: 2.10-3\nArchitecture: amd64\nMaintainer: Someone <a@example.org>\n"
     "Depends: libc6 (>= 2.34)\nDescription: greeting\n multi-line\n .\n Package: not-a-field\n")
seed("deb_control", "epoch", "Package: libfoo1\nVersion: 1:2.3~rc1-4+deb12u1\nArchitecture: all\n")
seed("deb_control", "crlf", "Package: crlf\r\nVersion: 1.0\r\nArchitecture: all\r\n")
seed("deb_control", "no_version", "Package: nover\nArchitecture: all\n")
regression("deb_control", "none_inside_name", "Package: openssl(none)\nVersion: 99:1.0\nArchitecture: all\n")
regression("deb_control", "version_ending_in_dash", "Package: a\nVersion: 1.0-2-\nArchitecture: all\n")
regression("deb_control", "empty_version_after_epoch", "Package: a\nVersion: 2:\nArchitecture: all\n")

# `package` elements.
pkg = ('<package name="%s" version="%s" release="%s" arch="%s" file="%s" md5="%s" buildtime="%s" size="%s"/>')
seed("xml_package", "build",
     '<?xml version="1.0" encoding="UTF-8"?>\n<build id="b1">\n <packages>\n  '
     + pkg % ("qv-core", "3.10.0", "1", "noarch", "qv-core-3.10.0-1.noarch.rpm",
              "d41d8cd98f00b204e9800998ecf8427e", "1700000000", "1024")
     + '\n  ' + pkg % ("libqv", "1:2.0", "", "amd64", "libqv_1:2.0_amd64.deb", "", "0", "0")
     + '\n  <package name="meta" version="1" release="0" arch="" file=""/>\n'
     + '  <description><![CDATA[text & more]]></description>\n </packages>\n</build>\n')
seed("xml_package", "products", read("tests/common/data/tinybind/products.xml"))
seed("xml_package", "entities", '<a x="&lt;&amp;&#65;&#x42;">t&gt;<b/><!-- c --></a>')
regression("xml_package", "none_inside_name", '<p>' + pkg % ("openssl(none)", "99:1.0", "1", "noarch", "o.rpm",
                                                             "", "1", "1") + '</p>')
regression("xml_package", "line_feed_in_attribute", '<p>' + pkg % ("a&#10;X:&#10;N:b", "1", "1", "noarch", "a.rpm",
                                                                   "", "1", "1") + '</p>')
regression("xml_package", "empty_version_after_epoch", '<p>' + pkg % ("a", "2:", "", "noarch", "a.rpm", "", "1", "1") + '</p>')
regression("xml_package", "version_ending_in_dash", '<p>' + pkg % ("a", "1.0-2-", "", "noarch", "a.rpm", "", "1", "1") + '</p>')
regression("xml_package", "version_dash_one_dash", '<p>' + pkg % ("a", "-1-", "", "noarch", "a.rpm", "", "1", "1") + '</p>')
seed("xml_package", "epoch_above_int32", '<p>' + pkg % ("a", "3000000000:1.0", "1", "noarch", "a.rpm", "", "1", "1") + '</p>')
seed("xml_package", "build_time_after_2038", '<p>' + pkg % ("a", "1.0", "1", "noarch", "a.rpm", "", "3000000000", "1") + '</p>')
# A declared UTF-8 text that ends inside a multi-byte sequence.
regression("xml_package", "utf8_cut_at_end", b'\xef\xbb\xbf<a>\xf0')
regression("xml_package", "utf8_cut_in_attribute", b'\xef\xbb\xbf<a b="\xe2')
regression("xml_package", "utf8_cut_in_name", b'\xef\xbb\xbf<a><\xf3')

# Versions: up to three texts, one per line.
seed("version", "rpm_plain", "1.0-1\n1.0-2\n1.1\n")
seed("version", "epochs", "1:1.0\n0:2.0\n2.0-1\n")
seed("version", "debian_tilde", "1.0~rc1-1\n1.0-1\n1.0+b1-1\n")
seed("version", "letters", "1.0a\n1.0.a\n1.0_1\n")
seed("version", "caret", "1.0^git1\n1.0\n1.0~1\n")
# Found by fuzzing: "1a" and "1." each compare lower than the other.
regression("version", "rpm_separator_at_end", "1a\n1.\n")
regression("version", "rpm_separator_then_number", "1.0a\n1.0_-0..20111\n")
seed("version", "debian_excerpt", b"\n".join(read("tests/packages/data/debian_versions.txt").splitlines()[:3]))

# Dependency texts.
for i, text in enumerate(["libc6 >= 2.36", "a", "a = 1:2.0-3", "b<1.0", "c > 2", "d <= 3-4", "/usr/bin/env",
                          "perl(Foo::Bar) >= 1.2", "  spaced   =   1  ", "e == 1", "f >= "]):
    seed("dependency", "text_%d" % i, text)

# Found by fuzzing: an empty version after the epoch prints as
# "no_versioning_data", which reads back as another version.
regression("dependency", "empty_version_after_epoch", "a = 2:")
regression("dependency", "empty_version_after_odd_epoch", "a = //e:")

# Comma-separated values.
for i, text in enumerate(['kernel,glibc', '"a b",c', ',,x,', '"q\\"uote",z', 'a b', '"unterminated',
                          'yum,10,http://repo.example/a,alice,secret']):
    seed("csv", "list_%d" % i, text)

# Value lines.
for i, text in enumerate(["a b c", "'single quoted' \"double \\\" quoted\"", "  lead trail  ", "'a'b",
                          "\"unterminated", "a\tb\\ c"]):
    seed("value_line", "line_%d" % i, text)

# Source URLs.
for i, text in enumerate(["http://update.example.com/dist", "https://u:p@h.example:8080/a/b/catalogue.inf3",
                          "/var/cache/dist", "/var/cache/dist/../x/./y//", "ftp://h/a/../b", "file:///srv/x",
                          "relative/path", "", "HTTP://Mixed.Example/"]):
    seed("source_url", "url_%d" % i, text)

# The rc file.
seed("rc_file", "all_keys", read("tests/system/data/options/all_keys.rc"))
seed("rc_file", "proxy_password", "PROXY_HOST = proxy.example\nPROXY_USER = bob\nPROXY_PASSWORD = Xy7secretPw\n")
seed("rc_file", "source_password", "ADDITIONAL_SOURCE = apt,20,http://repo.example/b,alice,SrcPass99\n")
seed("rc_file", "secret_key", "API_TOKEN = Tok3nValue77\nMY_SECRET = \"quoted secret 1\"\n")
seed("rc_file", "bad_source", "ADDITIONAL_SOURCE = apt,20,http://r.example/,alice,Pw12345 trailing\n")

# The component settings file.
for name in sorted(os.listdir(os.path.join(ROOT, "tests/system/data/options"))):
    if name.endswith(".ini"):
        seed("options_ini", name[:-4], read("tests/system/data/options/" + name))
seed("options_ini", "passwords", "[prod]\ndb_password = Dbpass12345\ntoken=\"Tok\\x41en999\"\nname = x\n")

# Ports Makefiles.
seed("port_time", "apache22", read("tests/packages/data/ports/www/apache22/Makefile"))
seed("port_time", "nodate", read("tests/packages/data/ports/misc/nodate/Makefile"))
seed("port_time", "plain_line", "# $FreeBSD: ports/misc/x/Makefile,v 1.2 2010/01/31 23:59:59 someone Exp $\n")
regression("port_time", "year_int_min", "# $FreeBSD: ports/misc/x/Makefile,v 1.2 -2147483648/01/31 23:59:59 someone Exp $\n")
regression("port_time", "month_int_min", "# $FreeBSD: ports/misc/x/Makefile,v 1.2 2010/-2147483648/31 23:59:59 someone Exp $\n")

#!/bin/bash
# A copy of the tool whose catalogue directory is the build tree's locale/
# speaks German under LANGUAGE=de: the usage text, the diagnostics and the
# two version notices are translated; the first version line is not.
#
# usage: translated_run.sh TOOL BUG_REPORT_URL
source "$(dirname "$0")/lib.sh"
tool=$1
url=$2

[ "$(LC_ALL=C.UTF-8 locale charmap 2>/dev/null)" = UTF-8 ] ||
  skip "the C.UTF-8 locale is not available (Debian package libc-bin)"

make_scratch
cd "$scratch"

# run ARGS...: sets out, err and status of the tool in German.
run() {
  set +e
  LC_ALL=C.UTF-8 LANGUAGE=de "$tool" "$@" >out.txt 2>err.txt
  status=$?
  set -e
  out=$(cat out.txt)
  err=$(cat err.txt)
}

osabi="none|HPUX|NetBSD|Varlo|Linux|Solaris|AIX|Irix|FreeBSD|TRU64|Modesto|OpenBSD|OpenVMS|NSK|AROS|FenixOS"

run --help
expect_same "--help status" 0 "$status"
expect_same "--help stderr" "" "$err"
expect_same "the usage text" "\
Aufruf: hdrmend <Option(en)> ELF-Datei(en)
 Aktualisiert den ELF-Header von ELF-Dateien
 Die Optionen sind:
  --input-mach [none|i386|iamcu|l1om|k1om|x86_64]
                              Maschinentyp der Eingabe festlegen
  --output-mach [none|i386|iamcu|l1om|k1om|x86_64]
                              Maschinentyp der Ausgabe festlegen
  --input-type [none|rel|exec|dyn]
                              Dateityp der Eingabe festlegen
  --output-type [none|rel|exec|dyn]
                              Dateityp der Ausgabe festlegen
  --input-osabi [$osabi]
                              OSABI der Eingabe festlegen
  --output-osabi [$osabi]
                              OSABI der Ausgabe festlegen
  --input-abiversion [0-255]  ABIVERSION der Eingabe festlegen
  --output-abiversion [0-255] ABIVERSION der Ausgabe festlegen
  --enable-x86-feature [ibt|shstk|lam_u48|lam_u57]
                              x86-Merkmal einschalten
  --disable-x86-feature [ibt|shstk|lam_u48|lam_u57]
                              x86-Merkmal ausschalten
  --x86-isa-needed [baseline|v2|v3|v4]
                              Benötigte x86-ISA-Stufe setzen
  --aarch64-enable-feature [bti|pac|gcs]
                              AArch64-Merkmal einschalten
  --aarch64-disable-feature [bti|pac|gcs]
                              AArch64-Merkmal ausschalten
  --show                      ELF-Header jedes Objekts zeigen, nichts ändern
  -r --recursive              Verzeichnisse und ihre Objekte durchgehen
  --check                     Jedes Objekt zeigen, das noch nicht erfüllt,
                              was die Optionen verlangen, nichts ändern;
                              Status 0 alle erfüllt, 1 nicht alle, 2 Fehler
  --json                      Die Zeilen von --show und --check als JSON zeigen
  -h --help                   Diese Hilfe anzeigen
  -v --version                Die Versionsnummer von hdrmend anzeigen
Fehler bitte unter <$url> melden" "$out"

run --version
expect_same "--version status" 0 "$status"
expect_same "the version text" "\
Varlo hdrmend (Varlo Quillkit) 2.39
Copyright (C) 2026 die Entwickler von hdrmend.
Dieses Programm ist freie Software; Sie dürfen es unter den Bedingungen der
Lizenz weitergeben, mit der es verbreitet wird.  Soweit gesetzlich zulässig,
wird für dieses Programm keinerlei Gewährleistung übernommen." "$out"

run --output-mach sparc prog
expect_same "status of an unknown machine" 1 "$status"
expect_same "the diagnostic of an unknown machine" "hdrmend: Fehler: Unbekannter Maschinentyp: sparc" "$err"

run --aarch64-enable-feature mte prog
expect_same "status of an unknown AArch64 feature" 1 "$status"
expect_same "the diagnostic of an unknown AArch64 feature" "hdrmend: Fehler: Unbekanntes AArch64-Merkmal: mte" "$err"

printf 'no ELF object here\n' >notelf
run --show --output-osabi Linux notelf
expect_same "status of a preview of no ELF object" 1 "$status"
expect_same "the diagnostic of a preview of no ELF object" \
  "hdrmend: Fehler: notelf: Der ELF-Header konnte nicht gelesen werden" "$err"

run --output-osabi Linux missing.o
expect_same "status of a missing operand" 1 "$status"
expect_same "the diagnostic of a missing operand" "hdrmend: Fehler: »missing.o«: Datei nicht vorhanden" "$err"

run --check --show --output-osabi Linux missing.o
expect_same "status of --check with --show" 2 "$status"
expect_same "the diagnostic of --check with --show" \
  "hdrmend: Fehler: Die Optionen --check und --show können nicht zusammen angegeben werden" "$err"

# JSON lines are the same in every language: the keys are the tool's own.
{ printf '\177ELF\002\001\001\000\000\000\000\000\000\000\000\000\002\000\076\000'; head -c 44 /dev/zero; } >obj
run --show --json obj
expect_same "status of --show --json in German" 0 "$status"
german=$out
LC_ALL=C.UTF-8 LANGUAGE= "$tool" --show --json obj >out.txt
expect_same "the JSON line in German and in English" "$(cat out.txt)" "$german"
expect_same "the JSON line" '{"name":"obj","file":"obj","offset":0,"class":64,"byte_order":{"number":1,"keyword":"LSB"},"machine":{"number":62,"keyword":"x86_64"},"type":{"number":2,"keyword":"exec"},"osabi":{"number":0,"keyword":"none"},"abiversion":{"number":0}}' "$german"

# The same copy without a German locale speaks English: the German texts
# come from the catalogue, not from the binary.
LC_ALL=C.UTF-8 LANGUAGE= "$tool" --output-osabi Linux missing.o 2>err.txt || true
expect_same "the diagnostic without LANGUAGE" "hdrmend: Error: 'missing.o': No such file" "$(cat err.txt)"
echo "translated run: ok"

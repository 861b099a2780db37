# Writes the source of the build-info record the plugin embeds, stamped with
# the time this runs (or SOURCE_DATE_EPOCH, which string(TIMESTAMP) honours,
# for reproducible builds). The build runs it whenever the program's code
# changed, so the record tells when this program was built.
#
#   cmake -DOUT=<file.cpp> -DPLUGIN_ID=<id> -DPLUGIN_VERSION=<version> -P WriteBuildInfo.cmake
string(TIMESTAMP _secs "%s" UTC)
file(WRITE ${OUT}
  "extern \"C\" const char sdk_embedded_buildinfo[] =\n"
  "    R\"({\"time\":${_secs}000,\"pluginID\":\"${PLUGIN_ID}\",\"version\":\"${PLUGIN_VERSION}\"})\";\n")

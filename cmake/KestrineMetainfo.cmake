# kestrine_write_metainfo(TEMPLATE OUTPUT HOST): the AppStream metainfo from its template. With a
# web host, the homepage, the help page and the screenshot are on it; without one they are left
# out, so that no placeholder address is installed. Used by the build and by the install check.
function(kestrine_write_metainfo template output host)
  string(REGEX REPLACE "/+$" "" host "${host}")
  # The host goes into XML text.
  string(REPLACE "&" "&amp;" host "${host}")
  string(REPLACE "<" "&lt;" host "${host}")
  if(host)
    string(CONCAT KESTRINE_METAINFO_URLS
           "  <url type=\"homepage\">${host}/kestrine.html</url>\n"
           "  <url type=\"help\">${host}/user-guide/kestrine.html</url>\n")
    string(CONCAT KESTRINE_METAINFO_SCREENSHOTS
           "  <screenshots>\n"
           "    <screenshot type=\"default\">\n"
           "      <caption>The file list with a run in progress</caption>\n"
           "      <image>${host}/images/kestrine/main-window.png</image>\n"
           "    </screenshot>\n"
           "  </screenshots>\n")
  else()
    set(KESTRINE_METAINFO_URLS "")
    set(KESTRINE_METAINFO_SCREENSHOTS "")
  endif()
  configure_file(${template} ${output} @ONLY)
endfunction()

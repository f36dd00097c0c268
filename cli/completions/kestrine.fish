# fish completion for kestrine (the desktop program).
complete -c kestrine -l faithful -d 'Keep timing and transparency (checked in the menu at start)'
complete -c kestrine -l pingpong -d 'Reversed frames, then the forward ones'
complete -c kestrine -l loop -x -a 'forever 0 1 2 3' -d 'Loop count of the output'
complete -c kestrine -s V -s v -l version -d 'Print the version and exit'
complete -c kestrine -s h -l help -d 'Print the options and exit'
complete -c kestrine -f -a '(__fish_complete_suffix .gif)'

# fish completion for kestrine-cli.
complete -c kestrine-cli -s o -l output -x -a '(__fish_complete_directories)' -d 'Folder for the outputs, or with one FILE the output file'
complete -c kestrine-cli -s j -l jobs -x -d 'Files converted at once'
complete -c kestrine-cli -s q -l quiet -d 'No progress display'
complete -c kestrine-cli -s V -l version -d 'Print the version and exit'
complete -c kestrine-cli -s h -l help -d 'Print the options and exit'
complete -c kestrine-cli -f -a '(__fish_complete_suffix .gif)'

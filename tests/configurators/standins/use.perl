#!/bin/sh
# use.perl: records the call; prints "$QV_STANDIN/use.perl.out", exits with "use.perl.status".
. "$QV_STANDIN_LIB"
standin_record use.perl "$@"
standin_answer use.perl

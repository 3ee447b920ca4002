<INSERT INTO t VALUES (1)>
<UPDATE t 
SET a = 2>
-- c
end>
<unfinished

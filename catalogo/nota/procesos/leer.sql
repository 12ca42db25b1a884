-- Con id, esa nota; sin id, la más reciente cuya clave es exactamente la dada.
SELECT id, clave, valor, json_type(valor) AS tipo, actualizada AS actualizada_ms
FROM nota
WHERE CASE WHEN :id IS NOT NULL THEN id = :id ELSE clave = trim(:clave) END
ORDER BY actualizada DESC, id DESC
LIMIT 1;

-- Comidas ya registradas, para repetirlas sin volver a escribir sus nutrientes.
SELECT descripcion, tipo, calorias, proteina, carbohidratos, grasas,
       COUNT(*) AS veces,
       MAX(fecha) AS ultima_ms
FROM nutrition
WHERE descripcion LIKE '%' || :texto || '%'
GROUP BY descripcion, tipo, calorias, proteina, carbohidratos, grasas
ORDER BY veces DESC, ultima_ms DESC
LIMIT 20;
